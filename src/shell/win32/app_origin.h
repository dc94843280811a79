// The application's own origin in the WebView2 window: its documents (the
// boot page, compiled into the program) are served from the program's
// resources, and every other request of the origin is refused, so none goes
// out to the network. Main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

namespace korvel::app_origin {

// Asks `webview` for every document request of the origin, from any frame.
// `every_frame` tells whether the filter reaches every frame; older runtimes
// filter the top-level document and its same-origin frames only. The
// runtime's error when there is no filter at all.
HRESULT add_resource_filter(ICoreWebView2* webview, bool* every_frame);

// WebResourceRequested: answers a request of the origin from the program,
// with a response made by `environment`. Other requests are left alone.
void serve(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace korvel::app_origin
