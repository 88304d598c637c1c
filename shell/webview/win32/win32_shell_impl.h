#pragma once
// Private to the Win32 backend: the state its files share, and what each file offers
// the others. One file per concern: event_loop (the hidden window, the UI thread),
// windows, tray, launch (single instance), test_events.

#include "webview/win32/win32_messages.h"
#include "webview/win32/win32_window_shell.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace molavestra::webview::win32_backend {

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using IconPtr = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using MenuPtr = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

struct Window {
  Win32WindowShell::Impl* impl = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  std::unique_ptr<WindowView> view;
  bool minimised = false;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool separator = false;
};

struct Menu {
  MenuPtr handle;
  std::vector<std::size_t> entries;  // indexes into Impl::entries, in menu order
};

struct Tray {
  NOTIFYICONDATAW data{};
  IconPtr icon;
  std::size_t menu = 0;
  bool menu_on_left_click = false;
  bool added = false;
  // Whether the notification area took NOTIFYICON_VERSION_4 (the callback's layout).
  bool version4 = false;
  // What a click on the balloon shown last runs; dropped when the balloon goes.
  std::function<void()> balloon_action;
};

// ---- event_loop.cpp: the hidden window and the UI thread.
std::expected<void, std::string> make_hidden_window(Win32WindowShell::Impl& impl);
void destroy_hidden_window(Win32WindowShell::Impl& impl);
// Queues `work` to the UI thread, even from it; false when it cannot be delivered.
bool queue_ui(Win32WindowShell::Impl& impl, std::function<void()> work);

// ---- windows.cpp
// Null when the icon is not a whole RGBA image.
IconPtr icon_from_rgba(const Icon& icon);
// The program's icon resource `id` at `metric_x` x `metric_y` (GetSystemMetrics), the
// image of the .ico drawn for that size or the nearest; null when there is none.
IconPtr icon_from_resource(int id, int metric_x, int metric_y);
void destroy_windows(Win32WindowShell::Impl& impl);

// ---- tray.cpp
void on_tray_message(Win32WindowShell::Impl& impl, WPARAM wparam, LPARAM lparam);
// Explorer (re)started: the notification area is new and empty.
void on_taskbar_created(Win32WindowShell::Impl& impl);
void remove_tray(Win32WindowShell::Impl& impl);

// ---- session_end.cpp: the end of the user's session.
LRESULT on_query_end_session(Win32WindowShell::Impl& impl);
void on_end_session(Win32WindowShell::Impl& impl, bool ending);
// Once the loop has ended: Windows no longer waits for the program.
void end_session_block(Win32WindowShell::Impl& impl);

// ---- launch.cpp
// The hidden window's title: the application id this launch claimed, else empty.
std::wstring claimed_title();
void on_second_launch(Win32WindowShell::Impl& impl);
void on_quit_request(Win32WindowShell::Impl& impl);

}  // namespace molavestra::webview::win32_backend

namespace molavestra::webview {

struct Win32WindowShell::Impl {
  Win32ShellOptions options;
  ShellHandlers handlers;
  // Test hook; declared first so that it outlives everything that reports to it.
  std::mutex events_mutex;
  std::ofstream events;

  DWORD ui_thread = 0;
  HWND hidden = nullptr;
  UINT taskbar_created = 0;
  int exit_code = 0;
  bool quit_requested = false;
  bool session_ending = false;
  std::atomic<bool> exiting = false;

  win32_backend::IconPtr window_icon;
  // From the icon resource, at the system's sizes; null without one.
  win32_backend::IconPtr resource_icon_big;
  win32_backend::IconPtr resource_icon_small;
  std::vector<win32_backend::MenuItem> entries;
  std::vector<win32_backend::Menu> menus;
  std::optional<win32_backend::Tray> tray;
  std::map<std::string, std::unique_ptr<win32_backend::Window>, std::less<>> windows;

  bool on_ui_thread() const { return GetCurrentThreadId() == ui_thread; }
  // Appends a line to the test events file when the hook is on.
  void event(const std::string& line);
  win32_backend::Window* find(std::string_view label);
};

}  // namespace molavestra::webview
