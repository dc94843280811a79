/*
 * Denies a page's permission requests inside their event, but puts off its script dialogs until
 * the event has returned. on_script_dialog parks a dialog in g_state together with a deferral and
 * posts kDialogMessage; show_dialog later takes it out, runs a modal box and completes the
 * deferral, which lets the page's script go on. A parked dialog that is not to be shown goes
 * through forget, which completes it unaccepted. set_up has to have been applied to the webview's
 * settings for the dialog event to be raised at all, while watch installs the hooks and then the
 * handlers that read them.
 */
#include "shell/win32/webview_requests.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/wide_text_win32.h"
#include "shell/page_requests.h"
#include "shell/win32/com.h"
#include "shell/win32/prompt_dialog.h"
#include "supervisor/log.h"

namespace korvel::webview_requests {
namespace {

constexpr const wchar_t* kDialogTitle = L"Korvel";
constexpr const wchar_t* kLeaveQuestion = L"Leave this page?\n\nChanges you made may not be saved.";

// A page's dialog waiting for the person.
struct PendingDialog {
  com::Ptr<ICoreWebView2ScriptDialogOpeningEventArgs> args;
  // Whoever takes the dialog out of g_state must complete this, on every path: until then the
  // page's script stays blocked in its alert, confirm or prompt call.
  com::Ptr<ICoreWebView2Deferral> deferral;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
};

// Main thread only.
struct State {
  // Empty until watch fills it; calling an empty std::function throws, so no handler may be
  // registered earlier.
  Hooks hooks;
  PermissionLines permission_lines;
  // Holds a dialog only between its event and show_dialog or forget. It is already empty while the
  // box is on screen, which is what dialog_open tells.
  std::optional<PendingDialog> pending;
  bool dialog_open = false;
};
State g_state;

template <typename Interface, const IID& kIid, typename Function>
com::Ptr<Interface> handler(Function function) {
  return com::make_handler<Interface, kIid>(std::move(function));
}

PermissionKind kind_of(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return PermissionKind::kMicrophone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return PermissionKind::kCamera;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return PermissionKind::kLocation;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return PermissionKind::kNotifications;
    case COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS:
      return PermissionKind::kSensors;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return PermissionKind::kClipboardRead;
    case COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS:
      return PermissionKind::kDownloads;
    case COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE:
      return PermissionKind::kFiles;
    case COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY:
      return PermissionKind::kAutoplay;
    case COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS:
      return PermissionKind::kFonts;
    case COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES:
      return PermissionKind::kMidi;
    case COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT:
      return PermissionKind::kWindowManagement;
    case COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE:
      return PermissionKind::kStorage;
    default:
      // Also takes kinds that a newer runtime adds, and the unknown kind left in place when
      // reading the kind failed.
      return PermissionKind::kOther;
  }
}

// The runtime would otherwise prompt with the port as the asker and keep
// the answer for whichever program holds the port next.
void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  // Set before anything that can fail, so the denial stands whatever becomes of the steps below.
  args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
  auto unsaved = com::Ptr<ICoreWebView2PermissionRequestedEventArgs>::share(args)
                     .query<ICoreWebView2PermissionRequestedEventArgs3>(
                         IID_ICoreWebView2PermissionRequestedEventArgs3);
  // An older runtime lacks this interface; the request is still denied there.
  if (unsaved) unsaved->put_SavesInProfile(FALSE);
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  args->get_PermissionKind(&kind);
  if (auto line = g_state.permission_lines.on_denied(kind_of(kind))) append_log_line(*line);
}

void on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args, HWND window) {
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  // Returning without Accept counts as dismissed, so a dialog of unreadable kind does not hold up
  // the page.
  if (FAILED(args->get_Kind(&kind))) return;
  if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD &&
      before_unload_answer(g_state.hooks.own_navigation()) == BeforeUnloadAnswer::kLeaveUnseen) {
    // Not accepted, the navigation stays where it is, and so must its mark.
    if (FAILED(args->Accept())) g_state.hooks.withdraw_own_navigation();
    return;
  }
  // A dialog while another one waits is left unanswered: the page reads it
  // as dismissed.
  if (g_state.pending) return;
  // Built aside and moved into g_state only once its deferral is held: a failed GetDeferral leaves
  // nothing parked that show_dialog could not finish.
  PendingDialog pending;
  pending.args = com::Ptr<ICoreWebView2ScriptDialogOpeningEventArgs>::share(args);
  pending.kind = kind;
  if (FAILED(args->GetDeferral(pending.deferral.put())) || !pending.deferral) return;
  g_state.pending = std::move(pending);
  // Without the message show_dialog would not come for this dialog, and the page would hang on it;
  // completing it at once makes it dismissed instead.
  if (!PostMessageW(window, kDialogMessage, 0, 0)) forget();
}

// An answer an earlier Korvel (or the runtime's own prompt) kept in the
// profile may be applied without asking anyone: each goes back to the
// default, which Korvel's handler then decides.
void forget_kept_permissions(ICoreWebView2* webview) {
  com::Ptr<ICoreWebView2Profile> profile;
  auto with_profile =
      com::Ptr<ICoreWebView2>::share(webview).query<ICoreWebView2_13>(IID_ICoreWebView2_13);
  if (with_profile) with_profile->get_Profile(profile.put());
  auto kept = profile.query<ICoreWebView2Profile4>(IID_ICoreWebView2Profile4);
  if (!kept) return;
  // Runs asynchronously: watch goes on to register its handlers before the list arrives, and a
  // failure here does not fail watch. The callback holds its own reference to the profile and
  // touches nothing in g_state.
  kept->GetNonDefaultPermissionSettings(
      handler<ICoreWebView2GetNonDefaultPermissionSettingsCompletedHandler,
              IID_ICoreWebView2GetNonDefaultPermissionSettingsCompletedHandler>(
          [kept](HRESULT result, ICoreWebView2PermissionSettingCollectionView* settings) {
            UINT32 count = 0;
            if (FAILED(result) || settings == nullptr || FAILED(settings->get_Count(&count))) {
              return S_OK;
            }
            for (UINT32 at = 0; at < count; ++at) {
              com::Ptr<ICoreWebView2PermissionSetting> setting;
              COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
              com::TaskString origin;
              if (FAILED(settings->GetValueAtIndex(at, setting.put())) || !setting ||
                  FAILED(setting->get_PermissionKind(&kind)) ||
                  FAILED(setting->get_PermissionOrigin(origin.put()))) {
                // One unreadable entry is passed over; the others are still reset.
                continue;
              }
              // A kept answer is identified by kind and origin together, so two origins with a
              // microphone answer take two calls.
              const HRESULT reset = kept->SetPermissionState(
                  kind, origin.get(), COREWEBVIEW2_PERMISSION_STATE_DEFAULT,
                  handler<ICoreWebView2SetPermissionStateCompletedHandler,
                          IID_ICoreWebView2SetPermissionStateCompletedHandler>([](HRESULT) {
                    return S_OK;
                  }).get());
              if (SUCCEEDED(reset)) {
                append_log_line("the viewer window's profile no longer keeps an answer about " +
                                std::string(permission_name(kind_of(kind))) + " for " +
                                platform::narrow(origin.get()));
              }
            }
            return S_OK;
          })
          .get());
}

}  // namespace

void set_up(ICoreWebView2Settings* settings) {
  // While the runtime shows its own dialogs it does not raise ScriptDialogOpening, and
  // on_script_dialog would not be reached.
  settings->put_AreDefaultScriptDialogsEnabled(FALSE);
  auto kept = com::Ptr<ICoreWebView2Settings>::share(settings).query<ICoreWebView2Settings4>(
      IID_ICoreWebView2Settings4);
  if (kept) {
    kept->put_IsGeneralAutofillEnabled(FALSE);
    kept->put_IsPasswordAutosaveEnabled(FALSE);
  }
}

HRESULT watch(ICoreWebView2* webview, HWND window, Hooks hooks) {
  // A dialog parked for the previous webview is finished before the hooks change hands.
  forget();
  forget_kept_permissions(webview);
  g_state.hooks = std::move(hooks);
  g_state.permission_lines = PermissionLines();
  // Reused by all three registrations and not kept, since nothing here unregisters a handler.
  EventRegistrationToken token{};
  HRESULT result = webview->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler,
              IID_ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            // Of a webview let go of too: nothing is granted there either.
            if (g_state.hooks.current()) {
              on_permission_requested(args);
            } else {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            }
            return S_OK;
          })
          .get(),
      &token);
  // Handlers added so far stay registered on failure; the caller has to give up the webview.
  if (FAILED(result)) return result;
  result = webview->add_ScriptDialogOpening(
      handler<ICoreWebView2ScriptDialogOpeningEventHandler,
              IID_ICoreWebView2ScriptDialogOpeningEventHandler>(
          [window](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
            if (g_state.hooks.current()) on_script_dialog(args, window);
            return S_OK;
          })
          .get(),
      &token);
  if (FAILED(result)) return result;
  return webview->add_ContentLoading(
      handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
            // ContentLoading comes when a new document begins, so a cancelled navigation does not
            // restart the log. Three microphone requests on one page give one line; the first one
            // after the next load gives another.
            if (g_state.hooks.current()) g_state.permission_lines.on_page_load();
            return S_OK;
          })
          .get(),
      &token);
}

// The page's prompt(): its text answer, or nothing (dismissed).
void ask_for_text(HWND window, const PendingDialog& pending) {
  com::TaskString message;
  com::TaskString default_text;
  pending.args->get_Message(message.put());
  pending.args->get_DefaultText(default_text.put());
  g_state.dialog_open = true;
  const auto answer = prompt_dialog::ask(window, kDialogTitle, message.get(), default_text.get());
  g_state.dialog_open = false;
  // Only a missing answer is a dismissal: an empty text, if returned, is accepted and prompt()
  // yields "" rather than null. If the text cannot be stored, nothing is accepted. The caller
  // completes the deferral.
  if (answer && SUCCEEDED(pending.args->put_ResultText(answer->c_str()))) pending.args->Accept();
}

void show_dialog(HWND window) {
  // Taken out before the modal loop starts, so a forget run from inside that loop cannot complete
  // this deferral a second time.
  std::optional<PendingDialog> pending = std::exchange(g_state.pending, std::nullopt);
  // The posted message outlives a dialog that forget has already finished.
  if (!pending) return;
  if (pending->kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT) {
    ask_for_text(window, *pending);
    pending->deferral->Complete();
    return;
  }
  // The before-unload question uses fixed words; the other kinds replace both text and style
  // below.
  std::wstring text = kLeaveQuestion;
  UINT style = MB_OKCANCEL | MB_ICONWARNING;
  if (pending->kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) {
    com::TaskString message;
    pending->args->get_Message(message.put());
    text = message.get();
    // Prompt and before-unload are dealt with by now, so what is not a confirm is an alert, with
    // OK alone.
    style = pending->kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM ? MB_OKCANCEL | MB_ICONQUESTION
                                                                     : MB_OK | MB_ICONINFORMATION;
  }
  g_state.dialog_open = true;
  const int answer = MessageBoxW(window, text.c_str(), kDialogTitle, style | MB_SETFOREGROUND);
  g_state.dialog_open = false;
  // MessageBoxW returns 0 when it fails, so a box that could not be shown counts as dismissed. An
  // alert has no result to accept.
  if (answer == IDOK && pending->kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT) {
    pending->args->Accept();
  }
  // Comes after Accept, because completing the deferral is what hands the answer to the page.
  pending->deferral->Complete();
}

bool dialog_open() { return g_state.dialog_open; }

void forget() {
  // Emptied before it is completed, so a repeated call does nothing. A box already on screen is
  // not closed by this.
  if (auto pending = std::exchange(g_state.pending, std::nullopt)) pending->deferral->Complete();
}

}  // namespace korvel::webview_requests
