// WebView2Loader.dll, looked up beside korvel.exe at run time: a machine
// without it, or without the WebView2 runtime it finds, still runs Korvel with
// the native window. Main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <optional>
#include <string>

namespace korvel {

// The loader's two entry points that Korvel uses.
struct WebView2Loader {
  decltype(&GetAvailableCoreWebView2BrowserVersionString) browser_version = nullptr;
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_environment = nullptr;
};

// The loader, once a WebView2 runtime is known to be installed; otherwise
// nothing, and `reason` says why (with the HRESULT where there is one).
std::optional<WebView2Loader> load_webview2(std::string* reason);

// "what (HRESULT 0x80070002)".
std::string with_hresult(const std::string& what, HRESULT result);

}  // namespace korvel
