#pragma once
// Private to the GTK backend: the state its files share, and what each file offers
// the others. One file per concern: event_loop (the UI thread), page_scheme,
// bridge, windows, downloads, tray, launch (single instance), test_events.

#include "webview/bridge_protocol.h"
#include "webview/gtk/glib_holders.h"
#include "webview/gtk/gtk_window_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra::webview::gtk_backend {

struct Window {
  GtkWindowShell::Impl* impl = nullptr;
  std::string label;
  bool download_handler = false;
  GObjectPtr<WebKitUserContentManager> content;
  // Owns the view; destroyed before the content manager is dropped.
  GLibPtr<GtkWidget, gtk_widget_destroy> window;
  WebKitWebView* view = nullptr;
  // URI of the document the view has committed to; messages count as coming from it.
  std::string committed_uri;
  // Whether the native message handler is registered (see set_bridge).
  bool bridge_on = false;
  // Whether the first command of the committed page has been marked (test hook).
  bool message_marked = false;
  // Scripts asked for before the first page finished loading: run then, in that page,
  // rather than in the empty document a new view starts with (where a navigation
  // would silently cancel the first page).
  bool first_load_done = false;
  std::vector<std::string> pending_scripts;
  // The address last loaded again after its certificate was allowed.
  std::string allowed_tls_uri;
};

struct MenuItem {
  std::string id;
  GObjectPtr<GtkWidget> widget;
};

// notifications.cpp: the desktop's notification service as this shell uses it.
struct Notifier;

struct Menu {
  GObjectPtr<GtkWidget> widget;
  std::vector<std::size_t> entries;  // indexes into Impl::entries, in menu order
};

// ---- event_loop.cpp: the UI thread
// Runs `work` at once on the UI thread, otherwise queues it to the default main context.
void post_main(std::function<void()> work);
// Always queues `work` to the default main context, even from the UI thread.
void queue_main(std::function<void()> work);

// ---- page_scheme.cpp: serves the embedded pages under their own scheme.
void serve_pages(GtkWindowShell::Impl& impl);

// ---- bridge.cpp: the script message handler of embedded pages.
// Registers or removes the handler; false when WebKit refused it.
bool set_bridge(Window& window, bool on);
// Takes the window's messages and keeps foreign frames out of its embedded pages.
void connect_bridge(Window& window);

// ---- windows.cpp
struct WindowPlacement {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // set for a centred window
  std::optional<int> y;
};
// The restored size asked for, cut to the work area; a centred window's place in it.
WindowPlacement fit_to_work_area(int width, int height, bool centered, int area_x, int area_y, int area_width,
                                 int area_height);
void evaluate(Window& window, const std::string& script);
// Null when the icon is not a whole RGBA image.
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon);

// ---- server_certificates.cpp: pages whose certificate WebKit refused.
void decide_server_certificates(Window& window);

// ---- downloads.cpp: downloads of windows that have the download handler.
void handle_downloads(GtkWindowShell::Impl& impl);

// ---- notifications.cpp
void show_notification(GtkWindowShell::Impl& impl, Notification notification);

// ---- launch.cpp: requests of later launches in this user session.
void listen_for_second_launch(GtkWindowShell::Impl& impl);
void stop_listening_for_second_launch(GtkWindowShell::Impl& impl);

// ---- session_end.cpp: SIGTERM and SIGHUP as the session-end event.
void listen_for_session_end(GtkWindowShell::Impl& impl);
void stop_listening_for_session_end(GtkWindowShell::Impl& impl);

// ---- test_events.cpp: the test hook (see GtkShellOptions::test_events); its lines
// pass through one_line (bridge_protocol.h).
void start_dump_requests(GtkWindowShell::Impl& impl);
void watch_title(Window& window);
void watch_menu(GtkWindowShell::Impl& impl, GtkWidget* menu);

}  // namespace molavestra::webview::gtk_backend

namespace molavestra::webview {

struct GtkWindowShell::Impl {
  GtkShellOptions options;
  ShellHandlers handlers;
  // Test hook; declared first so that it outlives everything that reports to it.
  std::mutex events_mutex;
  std::ofstream events;
  guint dump_source = 0;
  std::vector<guint> session_end_sources;
  int exit_code = 0;
  std::atomic<bool> exiting = false;

  // Destroyed in reverse order: windows first, the web context last.
  gtk_backend::GObjectPtr<WebKitWebContext> context;
  gtk_backend::GObjectPtr<WebKitSettings> settings;
  std::vector<gtk_backend::MenuItem> entries;
  std::vector<gtk_backend::Menu> menus;
  gtk_backend::GObjectPtr<AppIndicator> indicator;
  gtk_backend::GObjectPtr<GtkStatusIcon> status_icon;
  std::map<std::string, std::unique_ptr<gtk_backend::Window>, std::less<>> windows;
  std::shared_ptr<gtk_backend::Notifier> notifier;  // made by the first notification

  // Appends a line to the test events file when the hook is on.
  void event(const std::string& line);
  // Appends "time <ms> <point>" when the hook is on: the monotonic clock (CLOCK_MONOTONIC,
  // as Python's time.monotonic) in milliseconds, for the launch timeline of the benchmark.
  void mark(const std::string& point);

  gtk_backend::Window* find(std::string_view label);
  gtk_backend::Window* find_view(WebKitWebView* view);
};

}  // namespace molavestra::webview
