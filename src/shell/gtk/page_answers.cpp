/*
 * Answers a web view's permission requests and before-unload questions from signal handlers that
 * share one state object per view. That object hangs on the view itself, so it is found from the
 * view alone and freed along with it. Starting an own navigation marks it as under way, the dialog
 * handler reads that mark, and a committed load or a failed boot page clears it.
 */
#include "shell/gtk/page_answers.h"

#include "shell/gtk/web_view.h"
#include "shell/page_requests.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

constexpr const char* kStateKey = "korvel-page-answers";

struct PageAnswers {
  PermissionLines permission_lines;
  OwnNavigation own_navigation;
};

void free_answers(gpointer answers) { delete static_cast<PageAnswers*>(answers); }

// Makes the state on first use, so begin_own_navigation works whether or not the signals are
// connected yet. The reference must not outlive the view.
PageAnswers& answers_of(WebKitWebView* web_view) {
  auto* answers = static_cast<PageAnswers*>(g_object_get_data(G_OBJECT(web_view), kStateKey));
  if (answers == nullptr) {
    answers = new PageAnswers;
    g_object_set_data_full(G_OBJECT(web_view), kStateKey, answers, free_answers);
  }
  return *answers;
}

// Names the request for the log only; the denial does not depend on the result.
PermissionKind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Tested before audio and video, so that a screen request is not reported as a camera or
    // microphone.
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionKind::kScreenCapture;
    }
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) return PermissionKind::kMicrophoneAndCamera;
    // Video alone is the camera; a request that reports neither device also ends up as the
    // microphone.
    return video ? PermissionKind::kCamera : PermissionKind::kMicrophone;
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::kNotifications;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::kLocation;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::kClipboardRead;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::kDeviceList;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::kPointerLock;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::kMediaKeys;
  if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request)) {
    return PermissionKind::kMediaPlugins;
  }
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return PermissionKind::kStorage;
  return PermissionKind::kOther;
}

// Whatever program holds the port may ask: nothing is granted, nothing is
// asked of the person and the engine keeps nothing.
gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request,
                               gpointer) {
  // The denial comes first and is unconditional; on_denied only decides whether there is a line to
  // log.
  webkit_permission_request_deny(request);
  if (auto line = answers_of(web_view).permission_lines.on_denied(kind_of(request))) {
    append_log_line(*line);
  }
  // TRUE marks the request as handled, which keeps WebKit's default handler from running.
  return TRUE;
}

// WebKit puts the question after its navigation policy let the load go, so
// Korvel's own navigation counts until its document is committed.
gboolean on_script_dialog(WebKitWebView* web_view, WebKitScriptDialog* dialog, gpointer) {
  // The type is checked first, so alerts, confirms and prompts return FALSE and keep the engine's
  // own dialogs, even during Korvel's navigation.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
      before_unload_answer(answers_of(web_view).own_navigation.under_way()) !=
          BeforeUnloadAnswer::kLeaveUnseen) {
    return FALSE;
  }
  webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
  // The started, redirected and finished events change nothing. Any commit ends the own
  // navigation, whichever page it belongs to.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  PageAnswers& answers = answers_of(web_view);
  answers.permission_lines.on_page_load();
  answers.own_navigation.end();
}

// Only the boot page's own failure ends it: an earlier load that Korvel's
// navigation cancelled reports its failure after Korvel's has begun.
gboolean on_load_failed(WebKitWebView* web_view, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  if (is_boot_page(uri)) answers_of(web_view).own_navigation.end();
  // FALSE leaves the engine's usual handling of the failure in place.
  return FALSE;
}

}  // namespace

// Call once per view: a second call would connect every handler again.
void answer_page_requests(WebKitWebView* web_view) {
  answers_of(web_view);
  g_signal_connect(web_view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(web_view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(web_view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
}

// Has to run before the load can raise its before-unload question, or the dialog handler will not
// see the navigation as Korvel's.
void begin_own_navigation(WebKitWebView* web_view) { answers_of(web_view).own_navigation.begin(); }

}  // namespace korvel
