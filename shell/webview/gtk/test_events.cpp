// The test hook: observable events appended to a file, and on request the visible
// text of every window (see GtkShellOptions::test_events).

#include "webview/gtk/gtk_shell_impl.h"

#include <cstdio>
#include <ctime>

namespace molavestra::webview {

void GtkWindowShell::Impl::event(const std::string& line) {
  if (!events.is_open()) return;
  std::lock_guard lock(events_mutex);
  events << line << '\n';
  events.flush();
}

void GtkWindowShell::Impl::mark(const std::string& point) {
  if (!events.is_open()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.1f", ms);
  event("time " + std::string(stamp) + " " + point);
}

namespace gtk_backend {

namespace {

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const char* title = webkit_web_view_get_title(view);
  window->impl->event("title " + window->label + " " + one_line(title ? title : ""));
}

void on_text(GObject* view, GAsyncResult* result, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
  if (!value) return;
  GCharPtr text(jsc_value_to_string(value.get()));
  window->impl->event("text " + window->label + " " + one_line(text ? text.get() : ""));
}

// A file "<events>.dump" asks for each window's text; it is removed once read. (Not a
// signal: JavaScriptCore's collector suspends threads with SIGUSR1, and a handler of
// ours on it hangs the UI thread at the next collection.)
gboolean on_dump_request(gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  std::string request = self->options.test_events.string() + ".dump";
  if (std::remove(request.c_str()) != 0) return G_SOURCE_CONTINUE;
  for (auto& [label, window] : self->windows) {
    webkit_web_view_evaluate_javascript(window->view, "document.body ? document.body.innerText : ''", -1, nullptr,
                                        nullptr, nullptr, &on_text, window.get());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_dump_requests(GtkWindowShell::Impl& impl) { impl.dump_source = g_timeout_add(100, &on_dump_request, &impl); }

void watch_title(Window& window) { g_signal_connect(window.view, "notify::title", G_CALLBACK(&on_title), &window); }

void watch_menu(GtkWindowShell::Impl& impl, GtkWidget* menu) {
  g_signal_connect(menu, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkWindowShell::Impl*>(data)->event("menu-shown");
                   }),
                   &impl);
}

}  // namespace gtk_backend

}  // namespace molavestra::webview
