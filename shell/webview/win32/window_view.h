#pragma once
// What a Win32 window shows: the seam between the window shell (frames, tray, loop)
// and the webview inside each window. The shell owns one view per window and calls
// it on the UI thread only.

#include "webview/window_shell.h"

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace molavestra::webview {

// What a view gets from the shell for its window.
struct ViewHost {
  HWND window = nullptr;
  std::string label;
  std::string page;  // path of the first page in the page store ("index.html")
  bool download_handler = false;
  // The practice application's origin; empty when none is known.
  std::string application_origin;
  // The shell's handlers (command, open_address, download); they outlive the view.
  const ShellHandlers* handlers = nullptr;
  // Appends a line to the shell's test events (no-op when the hook is off).
  std::function<void(const std::string&)> event;
  // The shell's post_to_ui: runs work on the UI thread, from any thread.
  std::function<bool(std::function<void()>)> post_to_ui;
};

class WindowView {
 public:
  virtual ~WindowView() = default;
  // The window's client area changed (size, maximise, restore).
  virtual void resize(const RECT& client) = 0;
  // The window was shown or hidden, minimised or restored: a view out of sight is told
  // so, and stops drawing.
  virtual void set_visible(bool visible) = 0;
  // The window moved on the screen (its client area did not change): a view that
  // places popups of its own (lists, tooltips) must know where it now is.
  virtual void moved() = 0;
  // The window got the keyboard focus: hand it to the content.
  virtual void focus() = 0;
  // Runs `script` in the current page (or in the first page once it has loaded).
  virtual void run_script(const std::string& script) = 0;
};

// Makes the view of a new window; an error ends the window's creation with that text.
using ViewFactory = std::function<std::expected<std::unique_ptr<WindowView>, std::string>(const ViewHost& host)>;

}  // namespace molavestra::webview
