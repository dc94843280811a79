/*
 * Answers requests to the application's own address from a resource in the executable. The filter
 * set by add_resource_filter is what makes the runtime raise the requests that serve handles;
 * serve cuts each address down to a path and builds the response. Only /index.html has content:
 * another path, or a page that cannot be loaded, gets a 404.
 */
#include "shell/win32/app_origin.h"

#include <shlwapi.h>

#include <string>
#include <string_view>

#include "shell/win32/com.h"
#include "shell/win32/webview_bridge.h"

namespace korvel::app_origin {
namespace {

// The boot page, compiled in from frontend/index.html.
constexpr const wchar_t* kBootPageResource = L"BOOT_PAGE";

// The view points into the loaded module, so nothing is copied or freed and it stays valid while
// the program runs. A failed step gives an empty view.
std::string_view boot_page() {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, kBootPageResource, RT_RCDATA);
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), SizeofResource(module, found)};
}

}  // namespace

HRESULT add_resource_filter(ICoreWebView2* webview, bool* every_frame) {
  const std::wstring filter = std::wstring(webview_bridge::kAppOrigin) + L"/*";
  auto with_kinds =
      com::Ptr<ICoreWebView2>::share(webview).query<ICoreWebView2_22>(IID_ICoreWebView2_22);
  *every_frame =
      with_kinds && SUCCEEDED(with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
                        filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT));
  // The query gives an empty pointer on a runtime without ICoreWebView2_22; then, as when the
  // richer call fails, the plain filter decides the result.
  if (*every_frame) return S_OK;
  return webview->AddWebResourceRequestedFilter(filter.c_str(),
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

void serve(ICoreWebView2Environment* environment,
           ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2WebResourceRequest> request;
  com::TaskString uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri.put()))) return;
  std::wstring_view address = uri.get();
  if (!webview_bridge::is_app_address(address)) return;
  address = address.substr(webview_bridge::kAppOrigin.size());
  // "/index.html?a=1#top" becomes "/index.html"; with neither mark, find_first_of gives npos and
  // the whole path stays.
  address = address.substr(0, address.find_first_of(L"?#"));
  const std::string_view page = address == L"/index.html" ? boot_page() : std::string_view();
  com::Ptr<IStream> body;
  if (!page.empty()) {
    // The new stream comes with a reference that is ours, hence adopt: share would add a second
    // and leak it.
    body = com::Ptr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(page.data()),
                                                      static_cast<UINT>(page.size())));
  }
  com::Ptr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made =
      body ? environment->CreateWebResourceResponse(
                 body.get(), 200, L"OK",
                 L"Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store",
                 response.put())
           : environment->CreateWebResourceResponse(nullptr, 404, L"Not Found",
                                                    L"Content-Type: text/plain", response.put());
  if (SUCCEEDED(made)) args->put_Response(response.get());
}

}  // namespace korvel::app_origin
