#pragma once
// What a window does when its page asks for a new window, and when the webview's
// processes fail. Pure functions shared by both backends (WebKitGTK, WebView2), so that
// the two behave alike and the Linux tests cover the decisions.

#include <string>
#include <string_view>

namespace molavestra::webview {

// A page asks for a new window (a link with target "_blank", window.open). The shell
// never opens a window of the webview's own: such a window would have no download
// handler, no bridge rules and no place in the tray's menu.
enum class NewWindowAction {
  load_here,     // an address of the practice application: loaded in the asking window
  open_outside,  // another address that `open_address_allowed` accepts: the default program
  refuse,        // anything else (embedded pages, about:, file:, data:, javascript:): nothing
};

// `application_origin` is the practice application's origin ("http://127.0.0.1:5051/").
// `user_initiated`: the request follows a click or a key of the user. Without one, no
// program is started for the page (WebKitGTK's popup blocker never even asks then;
// WebView2 asks and says so).
NewWindowAction new_window_action(std::string_view uri, std::string_view application_origin,
                                  bool user_initiated = true);

// A process of the webview failed. Our own names for what the webview reports.
enum class ViewProcessFailure {
  browser_exited,     // the webview's main process: the view is closed for good
  page_exited,        // the process of the shown page ended
  page_unresponsive,  // the process of the shown page stopped answering
  frame_exited,       // the process of a frame inside the page ended; the page stays
  helper_exited,      // a GPU, utility or other helper process: the webview restarts it
};

enum class ViewRecovery {
  recreate_view,      // make a new view in the same window and load the last address
  reload,             // reload the page that was shown
  show_failure_page,  // a French page saying so, with "Recharger"
  none,
};

// How many reloads in a row (without a page loading in between) before the failure
// page replaces them: a page that crashes its process at every load must not loop.
inline constexpr int kReloadsBeforeFailurePage = 2;

ViewRecovery view_recovery(ViewProcessFailure failure, int reloads_without_a_load);

// The page shown when reloading did not help: the French message and a "Recharger"
// link to `address` (the page that failed), or to `fallback` when `address` is not an
// http or https address.
std::string failure_page_html(std::string_view address, std::string_view fallback);

}  // namespace molavestra::webview
