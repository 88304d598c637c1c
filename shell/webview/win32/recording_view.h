#pragma once
// A view that shows nothing and writes what it is asked to the shell's test events:
// the page a window opens on, the scripts run in it, its visibility, size and focus.
// It lets the whole program run where no webview runtime exists (Wine); the program
// chooses it only with its test hook on.

#include "webview/win32/window_view.h"

namespace molavestra::webview {

// One recording view per window. Each call becomes one line of the test events:
//   "view-page <label> <page>"       the window asked for its first page
//   "view-script <label> <script>"   a script run in the window's page (on one line)
//   "view-visible <label>", "view-hidden <label>", "view-focus <label>", "view-moved <label>"
//   "view-size <label> <width>x<height>"
// `pages`, when given, is asked for each window's first page, as a real view asks its
// page source when its web process starts.
ViewFactory recording_views(PageSource pages = {});

}  // namespace molavestra::webview
