// Process entry: one instance per session (a second launch shows the running
// window and ends), the start-up in its fixed order, and the exit request.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crash_trace.h"
#include "shell/boot_command.h"
#include "shell/build_seams.h"
#include "shell/gtk/rendering_probe.h"
#include "shell/gtk/session_watch.h"
#include "shell/gtk/shell.h"
#include "shell/gtk/web_view.h"
#include "shell/lifecycle.h"
#include "shell/manifest.h"
#include "shell/tray_actions.h"
#include "supervisor/app_paths.h"

namespace korvel {
namespace {

constexpr int kShellFailureStatus = 101;
constexpr std::string_view kAutostartedOption = "--autostarted";
// What the desktop entry's actions run ("--action=show" and so on): the
// tray's menu for desktops without a tray. Linux only.
constexpr std::string_view kActionOption = "--action=";

// Written by main before any other thread exists.
GApplication* g_app = nullptr;
bool g_autostarted = false;
std::string g_action;
bool g_is_primary = false;
std::atomic<int> g_exit_status{0};

[[noreturn]] void end_fatally(std::string_view reason) {
  std::fprintf(stderr, "error while running Korvel desktop: %.*s\n",
               static_cast<int>(reason.size()), reason.data());
  std::fflush(nullptr);
  // No orderly teardown: the detached watchdog may still be running.
  std::quick_exit(kShellFailureStatus);
}

[[noreturn]] void end_fatally(GError* error) {
  std::string reason = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  end_fatally(reason);
}

void on_setup(GtkApplication* app, bool autostarted) {
  if (auto failure = start_supervision()) end_fatally(*failure);
  // The boot page's answer is made while the web engine starts.
  start_boot_command_early();
  GError* error = nullptr;
  GtkWindow* window = create_viewer_window(app, autostarted, &error);
  if (window == nullptr) end_fatally(error);
  if (!build_tray(app, &error)) end_fatally(error);
  hide_on_close(window);
}

// The web engine's memory-pressure monitor wakes a thread of this process
// every few seconds to read the system's memory figures: for one small local
// page most of Korvel's idle CPU. Its only switch is an environment variable
// that the engine reads when its web context is made; it is set here, before
// any thread exists, and taken away again once the context is made so that
// no program Korvel starts (a browser of the same engine) inherits it. A
// value the user set is left as it is.
constexpr const char* kMemoryMonitorSwitch = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
bool g_switched_memory_monitor_off = false;

// The tray item id of a desktop action among `args`, or empty. Only an id
// the tray knows counts.
std::string desktop_action(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kActionOption.size()) != kActionOption) continue;
    arg.remove_prefix(kActionOption.size());
    for (const TrayMenuItem& item : kTrayMenu) {
      if (arg == item.id) return std::string(arg);
    }
  }
  return {};
}

// The first start of the program, perhaps for a desktop action.
void start_primary(GtkApplication* app) {
  prepare_web_engine();
  if (g_switched_memory_monitor_off) g_unsetenv(kMemoryMonitorSwitch);
  end_rendering_switch();
  if (g_action == "quit") {
    // Nothing of Korvel runs yet, but the sessions the daemon holds may:
    // the quit ends them and the process, without setting anything up.
    resolve_app_paths();
    run_tray_action(app, g_action);
    return;
  }
  // The browser is what the user asked for, not the window.
  on_setup(app, g_autostarted || g_action == "browser");
  if (!g_action.empty()) run_tray_action(app, g_action);
}

// The first command line is this process's own start; every later one comes
// from a second launch, which shows the window or runs its desktop action.
int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer) {
  if (!g_is_primary) {
    g_is_primary = true;
    // The program lives until an explicit exit, with or without a window shown.
    g_application_hold(app);
    // Only the running instance ends in order; a second launch ends by itself.
    end_on_signals();
    probe_after_resume();
    start_primary(GTK_APPLICATION(app));
    return 0;
  }
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::string action = desktop_action(argc, argv);
  g_strfreev(argv);
  if (action.empty()) {
    show_viewer_window(GTK_APPLICATION(app));
  } else {
    run_tray_action(GTK_APPLICATION(app), action);
  }
  return 0;
}

gboolean quit_application(gpointer) {
  g_application_quit(g_app);
  return G_SOURCE_REMOVE;
}

bool has_autostarted_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kAutostartedOption) return true;
  }
  return false;
}

std::string display_failure() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  return std::string("cannot open display: ") + (x11 != nullptr && *x11 != '\0' ? x11 : wayland);
}

int run(int argc, char** argv) {
  apply_build_seams();
  if (g_getenv(kMemoryMonitorSwitch) == nullptr) {
    g_switched_memory_monitor_off = g_setenv(kMemoryMonitorSwitch, "1", TRUE);
  }
  probe_rendering_path();
  g_autostarted = has_autostarted_option(argc, argv);
  g_action = desktop_action(argc, argv);
  g_set_prgname(manifest::kPackageName);
  g_set_application_name(manifest::kProductName);
  // GTK's own options are not ours to honour: every argument but one is ignored.
  if (!gtk_init_check(nullptr, nullptr)) end_fatally(display_failure());
  end_when_the_display_goes();

  GtkApplication* app =
      gtk_application_new(manifest::kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_app = G_APPLICATION(app);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
  GError* error = nullptr;
  if (!g_application_register(g_app, nullptr, &error)) {
    // No usable session bus: nothing can find us, so run as the only instance.
    g_clear_error(&error);
    g_application_set_flags(g_app,
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                           G_APPLICATION_NON_UNIQUE));
  } else {
    end_when_the_bus_closes(g_application_get_dbus_connection(g_app));
  }
  // A second instance forwards its start to the first one and gets its
  // status; of its arguments only a desktop action goes along.
  std::string action_argument = std::string(kActionOption) + g_action;
  char* run_argv[] = {argv[0], action_argument.data(), nullptr};
  int status = g_application_run(g_app, g_action.empty() ? 1 : 2, run_argv);
  return g_is_primary ? g_exit_status.load() : status;
}

}  // namespace

void request_exit(int status) {
  g_exit_status.store(status);
  g_main_context_invoke(nullptr, quit_application, nullptr);
}

}  // namespace korvel

int main(int argc, char** argv) {
  // Before GTK and the web engine set up handlers of their own, which then
  // pass on the faults that are not theirs.
  korvel::platform::install_crash_trace();
  int status = korvel::run(argc, argv);
  std::fflush(nullptr);
  // Skips static destructors, which would race the detached watchdog thread.
  std::quick_exit(status);
}
