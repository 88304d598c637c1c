// The yardstick of the shell benchmark: the least a WebKitGTK program can be, one
// window on a one-line page. It prints "first-script" when the page's script runs.
//
// usage: minimal_webkit [--hw-never]   (--hw-never: software rendering, as the shell)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

void on_ready(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::printf("first-script\n");
  std::fflush(stdout);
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
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<script>window.webkit.messageHandlers.ready.postMessage(1)</script>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
