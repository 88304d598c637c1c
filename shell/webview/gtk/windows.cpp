// Windows: each a toplevel holding one web view, known by its label.

#include "webview/gtk/gtk_shell_impl.h"
#include "webview/view_policies.h"

#include <algorithm>
#include <utility>

namespace molavestra::webview {

namespace gtk_backend {

namespace {

// Follows one window's page through WebKit load events. STARTED only records a mark. COMMITTED
// resets the per-page state, because a new document has replaced the old one. FINISHED flushes the
// scripts queued before the first load.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (load_event == WEBKIT_LOAD_STARTED) window->impl->mark("page-started " + window->label);
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    window->impl->mark("page-committed " + window->label);
    window->message_marked = false;
    window->committed_uri = uri ? uri : "";
    // The server's certificate is renewed every few hours: the next one is decided anew.
    window->allowed_tls_uri.clear();
    // The bridge is switched on only when the committed address is an embedded page, so a document
    // from elsewhere that commits in this view loses it. The same choice is made again at every
    // commit.
    set_bridge(*window, is_embedded_page_uri(window->committed_uri));
    window->impl->event("page-committed " + window->label + " " + window->committed_uri);
  }
  if (load_event == WEBKIT_LOAD_FINISHED) {
    window->impl->mark("page-loaded " + window->label);
    window->impl->event("page-loaded " + window->label + " " + (uri ? uri : ""));
    // Only the first finished load flushes pending_scripts; run_script queues there until
    // first_load_done is set. std::exchange empties the queue before the scripts run, so each one
    // runs once.
    if (!window->first_load_done) {
      window->first_load_done = true;
      for (const std::string& script : std::exchange(window->pending_scripts, {})) evaluate(*window, script);
    }
  }
}

// Loads stopped on purpose (a new navigation, a download, a refused frame) are no failure.
bool is_stopped_on_purpose(const GError* error) {
  return !error || error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) || error->domain == G_TLS_ERROR;
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // A null uri becomes empty, which is never an embedded page address.
  const std::string failed = uri ? uri : "";
  window->impl->event("page-failed " + window->label + " " + failed + " " + one_line(error ? error->message : ""));
  const auto& handler = window->impl->handlers.page_failed;
  // No fallback page is loaded when there is no handler, when the load was stopped on purpose, or
  // when the failed address is itself an embedded page. The last case keeps a failing fallback
  // page from asking for another fallback.
  if (!handler || is_stopped_on_purpose(error) || is_embedded_page_uri(failed)) return FALSE;
  const std::optional<std::string> instead = handler(window->label, failed);
  if (!instead) return FALSE;
  // The handler's answer is a page path joined to kPageOrigin. Returning TRUE tells WebKit the
  // failure was handled, so its own error page is not shown.
  const std::string page = std::string(kPageOrigin) + *instead;
  webkit_web_view_load_uri(view, page.c_str());
  return TRUE;
}

// A page asks for a new window: never one of WebKit's own (it would have no download
// handler and no place in the program); the shell's one rule says where the address goes.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* window = static_cast<Window*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* requested = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = requested ? requested : "";
  GtkWindowShell::Impl* impl = window->impl;
  const bool user_initiated = webkit_navigation_action_is_user_gesture(action) != FALSE;
  // new_window_action decides from the address, the application origin and whether a user gesture
  // raised the request.
  switch (new_window_action(uri, impl->options.application_origin, user_initiated)) {
    case NewWindowAction::load_here:
      impl->event("new-window " + window->label + " here " + uri);
      // After this signal: WebKit is still deciding about the request that raised it.
      post_main([impl, label = window->label, uri = std::move(uri)] {
        // The window is looked up again by label because it may be gone by the time the posted
        // task runs.
        if (Window* asking = impl->find(label)) webkit_web_view_load_uri(asking->view, uri.c_str());
      });
      break;
    case NewWindowAction::open_outside:
      impl->event("new-window " + window->label + " outside " + uri);
      if (impl->handlers.open_address) impl->handlers.open_address(uri);
      break;
    case NewWindowAction::refuse: impl->event("new-window " + window->label + " refused " + one_line(uri)); break;
  }
  // Returning nullptr in every case means WebKit never creates a view of its own.
  return nullptr;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  WindowEvent event{.kind = WindowEventKind::close_requested};
  std::string label = window->label;  // the handler may not outlive it, but be safe
  if (window->impl->handlers.window_event) window->impl->handlers.window_event(label, event);
  // prevent_close can only be set by the handler. TRUE stops GTK's default handling of
  // delete-event, which would destroy the window.
  return event.prevent_close ? TRUE : FALSE;
}

void on_show(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->event("window-shown " + window->label);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->event("window-hidden " + window->label);
}

// The monitor a new window opens on: the one under the pointer, as window managers
// place new windows, else the primary one, else the first.
GdkMonitor* monitor_for_new_window(GdkDisplay* display) {
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  // This covers displays that report no primary monitor. With no monitors at all the result stays
  // null, and create_window then keeps the asked size.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

// Clamps each side to the work area, with at least 1 pixel, and sets x and y only when centered. A
// 1600x1000 window on an area at (0,32) of 1366x736 becomes 1366x736 at (0,32). An 800x600 window
// on the same area goes to x = 0 + (1366-800)/2 = 283 and y = 32 + (736-600)/2 = 100.
WindowPlacement fit_to_work_area(int width, int height, bool centered, int area_x, int area_y, int area_width,
                                 int area_height) {
  WindowPlacement placement;
  placement.width = std::max(1, std::min(width, area_width));
  placement.height = std::max(1, std::min(height, area_height));
  if (centered) {
    placement.x = area_x + (area_width - placement.width) / 2;
    placement.y = area_y + (area_height - placement.height) / 2;
  }
  return placement;
}

// Fire and forget: with no cancellable and no callback, the script's result or error is never
// seen.
void evaluate(Window& window, const std::string& script) {
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Expects tightly packed 8-bit RGBA rows, width*height*4 bytes, so a 16x16 icon needs 1024 bytes.
// A non-positive side or any other length gives null. The product is computed in size_t.
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, and the pixbuf takes its own reference to the bytes, so neither
  // icon.rgba nor this local reference has to outlive it.
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
}

}  // namespace gtk_backend

using gtk_backend::Window;

// Null when no window has that label.
Window* GtkWindowShell::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// A linear scan over every window; null when the view belongs to none.
Window* GtkWindowShell::Impl::find_view(WebKitWebView* view) {
  for (auto& [label, window] : windows) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

std::expected<void, std::string> GtkWindowShell::create_window(const WindowSettings& settings) {
  // Labels are unique: a second window with the same label is refused before anything is built.
  if (impl_->find(settings.label)) return std::unexpected("Une fenetre porte deja le nom " + settings.label);
  auto window = std::make_unique<Window>();
  window->impl = impl_.get();
  window->label = settings.label;
  window->download_handler = settings.download_handler;

  window->content.reset(webkit_user_content_manager_new());
  // User scripts go only into the top frame of documents whose address matches the embedded page
  // scheme. allow is the null-terminated pattern list WebKit expects.
  const std::string embedded_pages = std::string(kPageScheme) + "://*/*";
  const char* allow[] = {embedded_pages.c_str(), nullptr};
  for (const std::string& source : impl_->options.page_scripts) {
    gtk_backend::GLibPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(window->content.get(), script.get());
  }
  // The first page is an embedded one.
  if (!gtk_backend::set_bridge(*window, true)) return std::unexpected(std::string("Pont de commandes indisponible"));

  // Every view shares the program's web context and settings; each window has its own user content
  // manager, so its scripts and bridge stay apart.
  window->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(), "user-content-manager",
                                   window->content.get(), "settings", impl_->settings.get(), nullptr));
  gtk_backend::connect_bridge(*window);
  // The handlers get the raw Window pointer. It stays valid after the unique_ptr moves into
  // windows, because the heap object itself does not move.
  g_signal_connect(window->view, "load-changed", G_CALLBACK(&gtk_backend::on_load_changed), window.get());
  g_signal_connect(window->view, "load-failed", G_CALLBACK(&gtk_backend::on_load_failed), window.get());
  g_signal_connect(window->view, "create", G_CALLBACK(&gtk_backend::on_create), window.get());
  gtk_backend::decide_server_certificates(*window);
  // Titles are watched only while the event log is open.
  if (impl_->events.is_open()) gtk_backend::watch_title(*window);

  window->window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* gtk_win = GTK_WINDOW(window->window.get());
  gtk_window_set_title(gtk_win, settings.title.c_str());
  // The size the window takes when restored, and its place, inside the work area of
  // its monitor (the screen less the panels): on a small screen the asked size would
  // put the title bar or the bottom edge out of reach.
  gtk_backend::WindowPlacement placement;
  placement.width = settings.width;
  placement.height = settings.height;
  GdkRectangle area{};
  GdkMonitor* monitor = gtk_backend::monitor_for_new_window(gtk_widget_get_display(GTK_WIDGET(gtk_win)));
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  // With no monitor, area stays zero and the asked size is kept unplaced.
  if (area.width > 0 && area.height > 0) {
    placement = gtk_backend::fit_to_work_area(settings.width, settings.height, settings.centered, area.x, area.y,
                                              area.width, area.height);
  }
  gtk_window_set_default_size(gtk_win, placement.width, placement.height);
  gtk_window_set_resizable(gtk_win, settings.resizable);
  // x and y exist only when centered was asked and a work area was found. Otherwise a centered
  // window is left for GTK to centre.
  if (placement.x && placement.y) {
    gtk_window_move(gtk_win, *placement.x, *placement.y);
  } else if (settings.centered) {
    gtk_window_set_position(gtk_win, GTK_WIN_POS_CENTER);
  }
  if (impl_->options.window_icon) {
    if (auto icon = gtk_backend::pixbuf_from_icon(*impl_->options.window_icon))
      gtk_window_set_icon(gtk_win, icon.get());
  }
  gtk_container_add(GTK_CONTAINER(gtk_win), GTK_WIDGET(window->view));
  g_signal_connect(gtk_win, "delete-event", G_CALLBACK(&gtk_backend::on_delete), window.get());
  g_signal_connect(gtk_win, "show", G_CALLBACK(&gtk_backend::on_show), window.get());
  g_signal_connect(gtk_win, "hide", G_CALLBACK(&gtk_backend::on_hide), window.get());

  std::string uri = std::string(kPageOrigin) + settings.page;
  impl_->mark("load-requested " + settings.label);
  webkit_web_view_load_uri(window->view, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(gtk_win));
  if (settings.maximized) gtk_window_maximize(gtk_win);
  gtk_window_present(gtk_win);
  impl_->mark("window-presented " + settings.label);

  // The window is registered last, so find cannot see it while it is still being built.
  impl_->windows.emplace(settings.label, std::move(window));
  return {};
}

bool GtkWindowShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// Each of these label-based calls returns false for an unknown label and does nothing.
bool GtkWindowShell::show_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_widget_show(window->window.get());
  return true;
}

bool GtkWindowShell::hide_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_widget_hide(window->window.get());
  return true;
}

bool GtkWindowShell::unminimize_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_window_deiconify(GTK_WINDOW(window->window.get()));
  return true;
}

bool GtkWindowShell::focus_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_window_present(GTK_WINDOW(window->window.get()));
  // Presenting raises the window, and grabbing focus on the view sends the keyboard to the page
  // rather than to the toplevel.
  gtk_widget_grab_focus(GTK_WIDGET(window->view));
  return true;
}

// Returns false only once the program is exiting. True means the task was posted, not that the
// script ran: an unknown label is dropped silently, and a window whose first load has not finished
// keeps the script in pending_scripts.
bool GtkWindowShell::run_script(std::string_view label, std::string script) {
  if (impl_->exiting) return false;
  // Callers are on worker threads: look the window up on the UI thread.
  post_to_ui([impl = impl_.get(), label = std::string(label), script = std::move(script)]() mutable {
    Window* window = impl->find(label);
    if (!window) return;
    if (!window->first_load_done) {
      window->pending_scripts.push_back(std::move(script));
      return;
    }
    gtk_backend::evaluate(*window, script);
  });
  return true;
}

}  // namespace molavestra::webview
