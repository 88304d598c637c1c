/*
 * Stands in for the window shell in tests. Every override except request_exit first appends a
 * short text to `calls`, so a test can check the exact order of requests. A step matched by
 * `fail_at` is still recorded but stores nothing. Window requests succeed only for a label that
 * create_window has already stored. Menu entries and menus live in vectors and are handed back as
 * handles holding their index, so each menu keeps the indexes of the entries it was built from.
 */
#pragma once
// A window shell without a display: records every request in order, keeps windows
// by label, and fails the step named in `fail_at` with that step's error.

#include "webview/window_shell.h"

#include <map>
#include <string>
#include <vector>

namespace molavestra::test {

class FakeWindowShell : public webview::WindowShell {
 public:
  std::vector<std::string> calls;
  // std::less<> makes the map transparent, so has_window and record can look up a string_view
  // label without building a std::string.
  std::map<std::string, webview::WindowSettings, std::less<>> windows;
  std::vector<webview::MenuEntry> entries;
  std::vector<std::vector<std::size_t>> menus;
  std::vector<webview::TraySettings> trays;
  std::vector<int> exit_codes;
  std::vector<webview::Notification> notifications;
  std::string fail_at;  // e.g. "window main", "entry quit", "entry separator", "menu", "tray"

  std::expected<void, std::string> create_window(const webview::WindowSettings& s) override {
    calls.push_back("create " + s.label + " " + s.page);
    if (fail_at == "window " + s.label) return std::unexpected("fenetre " + s.label + " refusee");
    windows.emplace(s.label, s);
    return {};
  }
  bool has_window(std::string_view label) const override { return windows.contains(label); }
  bool show_window(std::string_view label) override { return record("show", label); }
  bool hide_window(std::string_view label) override { return record("hide", label); }
  bool unminimize_window(std::string_view label) override { return record("unminimize", label); }
  bool focus_window(std::string_view label) override { return record("focus", label); }
  bool run_script(std::string_view label, std::string script) override {
    calls.push_back("script " + std::string(label) + " " + script);
    return windows.contains(label);
  }

  std::expected<webview::MenuEntryHandle, std::string> create_menu_entry(const webview::MenuEntry& e) override {
    std::string name = e.separator ? "separator" : e.id;
    calls.push_back("entry " + name);
    if (fail_at == "entry " + name) return std::unexpected("entree " + name + " refusee");
    entries.push_back(e);
    // The handle is the entry's position in `entries`: the first stored entry gets 0, the next 1.
    // A refused entry takes no index, so a failed "entry quit" leaves no gap.
    return webview::MenuEntryHandle{entries.size() - 1};
  }
  std::expected<webview::MenuHandle, std::string> create_menu(
      std::span<const webview::MenuEntryHandle> items) override {
    calls.push_back("menu");
    if (fail_at == "menu") return std::unexpected(std::string("menu refuse"));
    std::vector<std::size_t> indexes;
    for (auto item : items) indexes.push_back(item.index);
    menus.push_back(indexes);
    return webview::MenuHandle{menus.size() - 1};
  }
  std::expected<void, std::string> create_tray(const webview::TraySettings& s) override {
    calls.push_back("tray " + s.id);
    if (fail_at == "tray") return std::unexpected(std::string("icone refusee"));
    trays.push_back(s);
    return {};
  }

  void notify(webview::Notification n) override {
    calls.push_back("notify " + n.title);
    notifications.push_back(std::move(n));
  }

  // Runs `work` at once on the caller's thread, so its effects are done when this returns. "post"
  // is recorded before any calls the work itself makes.
  bool post_to_ui(std::function<void()> work) override {
    calls.push_back("post");
    work();
    return true;
  }
  // Exit codes go only to `exit_codes`, never to `calls`, so an exit does not appear in the
  // recorded order.
  bool request_exit(int code) override {
    exit_codes.push_back(code);
    return true;
  }

 private:
  // Shared by show, hide, unminimize and focus. It records "what label" and reports whether that
  // label was created; a request for an unknown label is recorded but returns false.
  bool record(std::string_view what, std::string_view label) {
    calls.push_back(std::string(what) + " " + std::string(label));
    return windows.contains(label);
  }
};

}  // namespace molavestra::test
