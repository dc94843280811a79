// What the viewer window answers when its page asks for more than showing
// itself: a permission (camera, microphone, location, notifications, reading
// the clipboard, ...) and the "Leave site?" question of a page's
// `beforeunload` handler. A program that later holds the daemon's port must
// inherit nothing a person allowed there, so every permission is denied
// without a prompt and without being kept; the log tells each kind once per
// page load. Korvel's own navigations (the boot page it loads itself) leave
// without asking; a person's keep the question. Pure; one instance per
// window, used on the window's thread only.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The kinds of permission requests both engines tell apart.
enum class PermissionKind {
  kMicrophone,
  kCamera,
  kMicrophoneAndCamera,
  kScreenCapture,
  kLocation,
  kNotifications,
  kClipboardRead,
  kSensors,
  kMidi,
  kDownloads,
  kFiles,
  kAutoplay,
  kFonts,
  kWindowManagement,
  kStorage,
  kDeviceList,
  kPointerLock,
  kMediaKeys,
  kMediaPlugins,
  kOther,
};
inline constexpr std::size_t kPermissionKinds =
    static_cast<std::size_t>(PermissionKind::kOther) + 1;

// What the request asked for, as the log names it ("the microphone").
std::string_view permission_name(PermissionKind kind);

// The daemon.log lines of denied requests: one per kind for each page load.
class PermissionLines {
 public:
  // The window's main frame shows a new document.
  void on_page_load() { told_.reset(); }
  // A request of `kind` was denied: its line, the first time on this page.
  std::optional<std::string> on_denied(PermissionKind kind);

 private:
  std::bitset<kPermissionKinds> told_;
};

enum class BeforeUnloadAnswer {
  kLeaveUnseen,   // answered "leave" without showing anything
  kAskThePerson,  // the question as the engine (or the window) shows it
};

// The answer to a page's before-unload question while the navigation under
// way is (or is not) Korvel's own.
BeforeUnloadAnswer before_unload_answer(bool korvels_own_navigation);

// Korvel's own navigation of the window, from the moment Korvel starts it
// until the new document is committed or the load ends otherwise: the span
// in which an engine that asks after its navigation policy (WebKit) may put
// the before-unload question to the page shown.
class OwnNavigation {
 public:
  void begin() { under_way_ = true; }
  // The load committed, failed or was given up: later questions are the page's.
  void end() { under_way_ = false; }
  bool under_way() const { return under_way_; }

 private:
  bool under_way_ = false;
};

}  // namespace korvel
