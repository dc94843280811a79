// How the viewer window's web engine draws, chosen by what the machine can
// do. Composited drawing runs the page's layers through OpenGL; with only a
// software rasterizer the first paint then waits for shaders compiled on the
// CPU, which holds up the viewer's script and its own first paint, while
// drawing without compositing paints straight into the window. With a GPU, compositing stays: the viewer's own GPU features (a
// terminal's WebGL renderer) need it. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace korvel {

enum class RenderingPath {
  kEngineDefault,   // leave the engine's own choice (composited)
  kNonComposited,   // paint without compositing: software rendering only
};

// What the machine reports, as the backend found it.
struct GraphicsReport {
  // The graphics devices could be listed at all (an EGL with device
  // enumeration). Without that nothing is known about the machine.
  bool devices_listed = false;
  int hardware_devices = 0;  // devices that are a GPU
  int software_devices = 0;  // software rasterizers (llvmpipe, softpipe)
  // LIBGL_ALWAYS_SOFTWARE, which makes the GL driver render in software even
  // where a GPU exists; nothing when unset.
  std::optional<std::string> always_software;
  // KORVEL_HARDWARE_ACCELERATION: "never" or "always" overrides the probe
  // (for a GPU whose driver misdraws, or to measure both paths); other
  // values are ignored.
  std::optional<std::string> override_setting;
};

// The path for `report`; `reason` (when given) receives why, for the log.
RenderingPath choose_rendering_path(const GraphicsReport& report, std::string* reason = nullptr);

}  // namespace korvel
