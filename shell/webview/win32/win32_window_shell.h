#pragma once
// The Win32 backend of the window shell: top-level windows, the notification-area
// icon and its menu, the UI thread's message loop, single instance. What a window
// shows comes from a view factory (window_view.h): the WebView2 view in the program,
// none in the tests that run under Wine, where no webview runtime exists.

#include "webview/win32/window_view.h"
#include "webview/window_shell.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace molavestra::webview {

struct Win32ShellOptions {
  std::optional<Icon> window_icon;
  // The program's icon resource (an .ico holding every size Windows asks for): windows
  // take it at the system's large and small icon sizes, the notification area at the
  // small one. 0, or a resource the program does not have: `window_icon` (and the
  // tray's own image) scaled by the system.
  int icon_resource = 0;
  // Makes the content of each new window. Unset: windows stay empty.
  ViewFactory views;
  // The practice application's origin ("http://127.0.0.1:5051/"), handed to each view:
  // a new window it asks for opens in the asking window (view_policies.h).
  std::string application_origin;
  // Test hook: when set, the shell appends observable events to this file, one per
  // line ("window-shown <label>", "window-hidden <label>", "tray-created", "setup-done",
  // "second-launch", "exit <code>", ...). Empty: off.
  std::filesystem::path test_events;
};

// claim_launch (window_shell.h) here: a `Local\` mutex named after the id. Call it before
// creating the shell: later launches find the shell by the id claimed. A launch that
// finds the id held waits up to 10 s for the holder's shell to appear (it may be
// starting), and takes the id over when the holder has ended.

// What became of a request to quit the program running in this user session.
enum class QuitOutcome {
  not_running,    // no launch holds the id: nothing to quit
  ended,          // it was asked, ran its quit sequence and ended
  still_running,  // it holds the id but did not end within the wait (or could not be asked)
};

// Asks the launch that holds `application_id` in this user session to quit as its tray's
// "Quitter" does (the shell's `quit_request` handler), and waits up to `wait` for its
// process to end. For an installer that must replace the running program's files.
QuitOutcome ask_running_to_quit(const std::string& application_id, std::chrono::milliseconds wait);

class Win32WindowShell final : public WindowShell {
 public:
  static std::expected<std::unique_ptr<Win32WindowShell>, std::string> create(Win32ShellOptions options,
                                                                              ShellHandlers handlers);
  ~Win32WindowShell() override;

  // Runs the message loop; `setup` runs once when it is ready. Returns the exit code
  // given to request_exit, or 1 when `setup` failed (its error on standard error).
  int run(std::function<std::expected<void, std::string>()> setup);

  std::expected<void, std::string> create_window(const WindowSettings& settings) override;
  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool run_script(std::string_view label, std::string script) override;
  std::expected<MenuEntryHandle, std::string> create_menu_entry(const MenuEntry& entry) override;
  std::expected<MenuHandle, std::string> create_menu(std::span<const MenuEntryHandle> entries) override;
  std::expected<void, std::string> create_tray(const TraySettings& settings) override;
  void notify(Notification notification) override;
  bool post_to_ui(std::function<void()> work) override;
  bool request_exit(int code) override;

  // The hidden window that takes the loop's, the notification icon's and later
  // launches' messages (tests send it the icon's callback messages).
  HWND message_window() const;

  struct Impl;

 private:
  explicit Win32WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace molavestra::webview
