/*
 * Loads the WebView2 loader DLL at run time, resolves two entry points from it and asks it for the
 * installed runtime's version. Each step needs the one before it. A step that fails puts its cause
 * in `reason` and returns nothing, which lets the caller choose another window.
 */
#include "shell/win32/webview_loader.h"

#include <cstdio>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/wide_text_win32.h"
#include "shell/win32/com.h"

namespace korvel {
namespace {

constexpr const wchar_t* kLoaderFile = L"WebView2Loader.dll";

// Through void(*)(), the one function pointer type every other converts from cleanly.
template <typename Function>
Function entry_point(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

std::string with_hresult(const std::string& what, HRESULT result) {
  char code[32];
  // HRESULT is signed, so the cast gives %lx the unsigned value it expects: E_FAIL prints as
  // 0x80004005.
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  return what + " (HRESULT " + code + ")";
}

std::optional<WebView2Loader> load_webview2(std::string* reason) {
  auto executable = platform::current_executable_path();
  if (!executable) {
    *reason = "the program's own path is unknown";
    return std::nullopt;
  }
  // Only the copy beside the program, never one found on the search path.
  const auto path = executable->parent_path() / kLoaderFile;
  // The flag starts the search for the DLL's own dependencies in its folder, and is defined only
  // for an absolute path.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *reason = "cannot load " + platform::narrow(path.native()) + ": " +
              platform::os_error_text(platform::last_os_error());
    return std::nullopt;
  }
  WebView2Loader loader;
  loader.browser_version = entry_point<decltype(loader.browser_version)>(
      module, "GetAvailableCoreWebView2BrowserVersionString");
  loader.create_environment = entry_point<decltype(loader.create_environment)>(
      module, "CreateCoreWebView2EnvironmentWithOptions");
  if (loader.browser_version == nullptr || loader.create_environment == nullptr) {
    *reason = platform::narrow(path.native()) + " lacks the WebView2 entry points";
    // The pointers in `loader` point into this module, so it is freed only where no loader is
    // returned.
    FreeLibrary(module);
    return std::nullopt;
  }
  com::TaskString version;
  const HRESULT result = loader.browser_version(nullptr, version.put());
  // Success with an empty version also counts as no runtime; the reason then carries S_FALSE,
  // printed as 0x00000001.
  if (FAILED(result) || version.empty()) {
    *reason = with_hresult("no WebView2 runtime is installed", FAILED(result) ? result : S_FALSE);
    FreeLibrary(module);
    return std::nullopt;
  }
  // The module stays loaded for the life of the process.
  return loader;
}

}  // namespace korvel
