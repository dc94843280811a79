#include "shell/gtk/rendering_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shell/rendering_path.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

// Enough for any machine: a device list longer than this only means more GPUs.
constexpr EGLint kMaxDevices = 16;
// Mesa marks its software rasterizer's device with this extension; every
// other listed device is a GPU (Mesa's render nodes, a vendor's own EGL).
constexpr std::string_view kSoftwareDevice = "EGL_MESA_device_software";

bool has_extension(const char* extensions, std::string_view name) {
  if (extensions == nullptr) return false;
  std::string_view list = extensions;
  while (!list.empty()) {
    const auto end = list.find(' ');
    if (list.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// The devices EGL lists, without opening a display or making a context: the
// same library the engine draws through, asked about every vendor's devices
// at once (a few milliseconds, and no driver is loaded for it).
void list_devices(GraphicsReport& report) {
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS),
                     "EGL_EXT_device_enumeration")) {
    return;
  }
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  std::array<EGLDeviceEXT, kMaxDevices> devices{};
  EGLint count = 0;
  if (query_devices == nullptr || query_string == nullptr ||
      query_devices(kMaxDevices, devices.data(), &count) != EGL_TRUE) {
    return;
  }
  report.devices_listed = true;
  for (EGLint i = 0; i < count; ++i) {
    if (has_extension(query_string(devices[i], EGL_EXTENSIONS), kSoftwareDevice)) {
      ++report.software_devices;
    } else {
      ++report.hardware_devices;
    }
  }
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The engine's switch for drawing without compositing, read by this
// process when the web context is made.
constexpr const char* kCompositingSwitch = "WEBKIT_DISABLE_COMPOSITING_MODE";

struct MachineChoice {
  RenderingPath path = RenderingPath::kEngineDefault;
  std::string reason;
  bool probed = false;
  bool logged = false;
  bool switched = false;
};

MachineChoice& machine_choice() {
  static MachineChoice choice;
  if (!choice.probed) {
    GraphicsReport report;
    report.always_software = environment_value("LIBGL_ALWAYS_SOFTWARE");
    report.override_setting = environment_value("KORVEL_HARDWARE_ACCELERATION");
    list_devices(report);
    choice.path = choose_rendering_path(report, &choice.reason);
    choice.probed = true;
  }
  return choice;
}

}  // namespace

void probe_rendering_path() {
  MachineChoice& choice = machine_choice();
  if (choice.path == RenderingPath::kNonComposited && g_getenv(kCompositingSwitch) == nullptr) {
    choice.switched = g_setenv(kCompositingSwitch, "1", TRUE);
  }
}

void end_rendering_switch() {
  MachineChoice& choice = machine_choice();
  if (choice.switched) g_unsetenv(kCompositingSwitch);
  choice.switched = false;
}

void apply_rendering_path(WebKitSettings* settings) {
  MachineChoice& choice = machine_choice();
  if (choice.path != RenderingPath::kNonComposited) return;
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Logged here, not where the machine is asked: the log's place is known
  // only once the program has set itself up.
  if (!choice.logged) {
    append_log_line("viewer window drawn without compositing: " + choice.reason);
    choice.logged = true;
  }
}

}  // namespace korvel
