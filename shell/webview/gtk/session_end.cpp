// The end of the session: SIGTERM (the session manager, systemd, `kill`) and SIGHUP
// (the terminal or the session went away) become the program's session-end event on
// the UI thread. GLib's signal sources do the signal-safe part: the handlers here run
// from the loop like any other event.

#include "webview/gtk/gtk_shell_impl.h"

#include <glib-unix.h>

#include <csignal>

namespace molavestra::webview::gtk_backend {

namespace {

gboolean on_end_signal(gpointer data) {
  auto* impl = static_cast<GtkWindowShell::Impl*>(data);
  impl->event("session-end");
  if (impl->handlers.session_end) impl->handlers.session_end();
  // Kept: a second signal during the quit reaches the handler, which lets it pass.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void listen_for_session_end(GtkWindowShell::Impl& impl) {
  for (int signal : {SIGTERM, SIGHUP})
    impl.session_end_sources.push_back(g_unix_signal_add(signal, on_end_signal, &impl));
}

void stop_listening_for_session_end(GtkWindowShell::Impl& impl) {
  for (guint source : impl.session_end_sources) g_source_remove(source);
  impl.session_end_sources.clear();
}

}  // namespace molavestra::webview::gtk_backend
