#pragma once
// The WebView2 view of a Win32 window: the embedded pages served at their virtual host,
// the bridge over posted messages, scripts for embedded pages only, downloads of
// windows with the download handler. Every decision comes from webview/hosted_pages.h;
// this is the COM glue around them.

#include "webview/win32/window_view.h"

#include <windows.h>
#include <wrl/client.h>

#include "WebView2.h"

#include <string>
#include <vector>

namespace molavestra::webview::webview2 {

struct ViewOptions {
  Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment;
  PageSource pages;
  // Injected, in this order, at document creation into embedded pages only.
  std::vector<std::string> page_scripts;
};

// Makes one view per window from the same environment.
ViewFactory view_factory(ViewOptions options);

}  // namespace molavestra::webview::webview2
