#pragma once
// The WebView2 view of a Win32 window: the embedded pages served at their virtual host,
// the bridge over posted messages, scripts for embedded pages only, downloads of
// windows with the download handler. Every decision comes from webview/hosted_pages.h;
// this is the COM glue around them.

#include "webview/win32/window_view.h"

#include <windows.h>
#include <wrl/client.h>

#include "WebView2.h"

#include <functional>
#include <string>
#include <vector>

namespace molavestra::webview::webview2 {

struct ViewOptions {
  Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment;
  PageSource pages;
  // Injected, in this order, at document creation into embedded pages only.
  std::vector<std::string> page_scripts;
  // A new environment on the same data, for a view whose webview's main process ended
  // (that environment is gone with it). Unset or null: the old one is tried again.
  std::function<Microsoft::WRL::ComPtr<ICoreWebView2Environment>()> renew_environment;
};

// Makes one view per window from the same environment.
ViewFactory view_factory(ViewOptions options);

}  // namespace molavestra::webview::webview2
