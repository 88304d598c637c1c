// One program per user session: GtkApplication's single instance on the session bus.

#include "webview/gtk/gtk_shell_impl.h"

#include <gio/gio.h>

namespace molavestra::webview {

namespace {

// The application object of a primary launch; kept for the program's lifetime, as
// its name on the session bus is.
GtkApplication* claimed_application = nullptr;

void on_second_launch(GApplication*, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  self->event("second-launch");
  if (self->handlers.second_launch) self->handlers.second_launch();
}

}  // namespace

Launch claim_launch(const std::string& application_id) {
  // GtkApplication's start-up needs the display; without one the shell reports it.
  if (!gtk_init_check(nullptr, nullptr)) return Launch::primary;
  // With no session bus configured GLib autolaunches one for this display (GTK does
  // the same anyway when the first web view is made), so that later launches on this
  // display find it too. With no bus at all GtkApplication runs on its own.
  gtk_backend::GObjectPtr<GtkApplication> application(
      gtk_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
    // The bus refused the name, or the running launch did not answer: run rather than
    // not start at all.
    gtk_backend::GErrorPtr dropped(error);
    return Launch::primary;
  }
  if (g_application_get_is_remote(G_APPLICATION(application.get()))) {
    g_application_activate(G_APPLICATION(application.get()));
    // The request is sent asynchronously: make sure it has left before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application.get()))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return Launch::forwarded;
  }
  claimed_application = application.release();
  return Launch::primary;
}

namespace gtk_backend {

void listen_for_second_launch(GtkWindowShell::Impl& impl) {
  if (claimed_application) g_signal_connect(claimed_application, "activate", G_CALLBACK(&on_second_launch), &impl);
}

void stop_listening_for_second_launch(GtkWindowShell::Impl& impl) {
  if (claimed_application) g_signal_handlers_disconnect_by_data(claimed_application, &impl);
}

}  // namespace gtk_backend

}  // namespace molavestra::webview
