/*
 * Picks the drawing path by a fixed order of tests, where the first that applies decides and also
 * supplies the logged reason. The user's override comes first, then the software switch, then the
 * device counts. Whatever is unknown ends in the engine's default; compositing is given up only on
 * a clear sign of software rendering or on request.
 */
#include "shell/rendering_path.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace korvel {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so each char passes through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// How Mesa reads a boolean switch: set and not one of its words for "off".
bool switched_on(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  const std::string word = lower(*value);
  return word != "0" && word != "n" && word != "no" && word != "f" && word != "false";
}

RenderingPath because(RenderingPath path, const char* why, std::string* reason) {
  if (reason != nullptr) *reason = why;
  return path;
}

}  // namespace

RenderingPath choose_rendering_path(const GraphicsReport& report, std::string* reason) {
  using enum RenderingPath;
  if (report.override_setting) {
    // Case is ignored, so "Never" works; any other word falls through to the tests below.
    const std::string setting = lower(*report.override_setting);
    if (setting == "never") {
      return because(kNonComposited, "KORVEL_HARDWARE_ACCELERATION=never", reason);
    }
    if (setting == "always") {
      return because(kEngineDefault, "KORVEL_HARDWARE_ACCELERATION=always", reason);
    }
  }
  if (switched_on(report.always_software)) {
    return because(kNonComposited, "LIBGL_ALWAYS_SOFTWARE is set", reason);
  }
  if (!report.devices_listed) {
    return because(kEngineDefault, "the graphics devices could not be listed", reason);
  }
  // Tested before the software count: one GPU beside one software rasterizer still keeps
  // compositing.
  if (report.hardware_devices > 0) return because(kEngineDefault, "a GPU is present", reason);
  if (report.software_devices > 0) {
    return because(kNonComposited, "only a software renderer is present", reason);
  }
  return because(kEngineDefault, "no graphics device was listed", reason);
}

}  // namespace korvel
