/*
 * Gives fixed answers to what a page asks for, and the log text for them. A denied permission goes
 * through on_denied, which keeps one bit per kind and builds its line from permission_name.
 * on_page_load clears those bits, so it must run for each new document, or kinds already told stay
 * silent there. The before-unload answer keeps no state and follows from its argument alone.
 */
#include "shell/page_requests.h"

namespace korvel {

std::string_view permission_name(PermissionKind kind) {
  // There is no default, so a compiler that checks enum switches can point out a new kind without
  // words here.
  switch (kind) {
    case PermissionKind::kMicrophone:
      return "the microphone";
    case PermissionKind::kCamera:
      return "the camera";
    case PermissionKind::kMicrophoneAndCamera:
      return "the microphone and camera";
    case PermissionKind::kScreenCapture:
      return "capturing the screen";
    case PermissionKind::kLocation:
      return "the location";
    case PermissionKind::kNotifications:
      return "notifications";
    case PermissionKind::kClipboardRead:
      return "reading the clipboard";
    case PermissionKind::kSensors:
      return "motion and light sensors";
    case PermissionKind::kMidi:
      return "MIDI devices";
    case PermissionKind::kDownloads:
      return "several downloads";
    case PermissionKind::kFiles:
      return "files and folders";
    case PermissionKind::kAutoplay:
      return "playing media by itself";
    case PermissionKind::kFonts:
      return "the installed fonts";
    case PermissionKind::kWindowManagement:
      return "placing windows";
    case PermissionKind::kStorage:
      return "persistent storage";
    case PermissionKind::kDeviceList:
      return "the list of media devices";
    case PermissionKind::kPointerLock:
      return "locking the pointer";
    case PermissionKind::kMediaKeys:
      return "protected media";
    case PermissionKind::kMediaPlugins:
      return "installing media plugins";
    case PermissionKind::kOther:
      break;
  }
  return "a permission of another kind";
}

std::optional<std::string> PermissionLines::on_denied(PermissionKind kind) {
  const auto at = static_cast<std::size_t>(kind);
  // The range test comes first because bitset::test throws past its end. A second kCamera on the
  // same page finds bit 1 set and gives no line.
  if (at >= kPermissionKinds || told_.test(at)) return std::nullopt;
  told_.set(at);
  return "the viewer window denied the page's request for " + std::string(permission_name(kind)) +
         " (no prompt, nothing kept)";
}

BeforeUnloadAnswer before_unload_answer(bool korvels_own_navigation) {
  return korvels_own_navigation ? BeforeUnloadAnswer::kLeaveUnseen
                                : BeforeUnloadAnswer::kAskThePerson;
}

}  // namespace korvel
