#pragma once
// The WebKitGTK 4.1 (GTK 3) backend of the window shell.

#include "webview/window_shell.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace molavestra::webview {

struct GtkShellOptions {
  PageSource pages;
  std::optional<Icon> window_icon;
  // Scripts injected at document start into embedded pages only (bridge, link interception).
  std::vector<std::string> page_scripts;
  // Per-user WebKit data (cookies, storage) and cache.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The practice application's origin ("http://127.0.0.1:5051/"): a new window it asks
  // for opens in the asking window (view_policies.h). Empty: none is.
  std::string application_origin;
  // Test hook: when set, the shell appends observable events to this file
  // ("page-loaded <label> <uri>", "title <label> <title>", ...), and a file beside it
  // named "<file>.dump" asks for "text <label> <visible text>" of every window. Lines
  // "time <ms> <point>" mark the launch (shell-created, setup-start, load-requested,
  // window-presented, page-started, page-served, page-committed, first-message, page-loaded)
  // on the monotonic clock, for the benchmark's timeline. Empty: off.
  std::filesystem::path test_events;
};

// claim_launch (window_shell.h) here: the id is claimed on the session bus
// (GtkApplication's single instance). Without a display, or without any session bus to
// reach (GLib's own rules, autolaunch included), every launch is `primary`: the program
// cannot tell one from another then.

class GtkWindowShell final : public WindowShell {
 public:
  // Fails when GTK cannot open a display.
  static std::expected<std::unique_ptr<GtkWindowShell>, std::string> create(GtkShellOptions options,
                                                                            ShellHandlers handlers);
  ~GtkWindowShell() override;

  // Runs the event loop; `setup` runs once when it is ready. Returns the exit code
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

  struct Impl;

 private:
  explicit GtkWindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace molavestra::webview
