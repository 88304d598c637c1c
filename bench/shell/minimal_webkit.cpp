// The yardstick of the shell benchmark: the least a WebKitGTK program can be, one
// window on a one-line page. It prints "first-script" on standard output when the
// page's script runs, and on standard error the launch timeline in the shell's own
// format, "time <ms> <point>" on the monotonic clock (load-requested, window-presented,
// page-started, page-committed, first-message, page-loaded).
//
// usage: minimal_webkit [--hw-never]   (--hw-never: software rendering, as the shell)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void mark(const char* point) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "time %.1f %s main\n",
               static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6, point);
}

void on_ready(WebKitUserContentManager*, JSCValue*, gpointer) {
  mark("first-message");
  std::printf("first-script\n");
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer) {
  if (load_event == WEBKIT_LOAD_STARTED) mark("page-started");
  if (load_event == WEBKIT_LOAD_COMMITTED) mark("page-committed");
  if (load_event == WEBKIT_LOAD_FINISHED) mark("page-loaded");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  if (argc > 1 && std::strcmp(argv[1], "--hw-never") == 0) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  mark("load-requested");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<script>window.webkit.messageHandlers.ready.postMessage(1)</script>", "about:blank");
  gtk_widget_show_all(window);
  mark("window-presented");
  gtk_main();
  return 0;
}
