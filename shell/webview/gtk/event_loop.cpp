// The UI thread: hopping onto it from any thread, the event loop and its exit.

#include "webview/gtk/gtk_shell_impl.h"

#include <cstdio>
#include <utility>

namespace molavestra::webview {

namespace gtk_backend {

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void queue_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

// On the UI thread the work runs at once; from any other thread it is queued to the
// default main context. (g_main_context_invoke would run it on the calling thread
// whenever the loop is not running, e.g. before it starts or after it ended.)
void post_main(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  queue_main(std::move(work));
}

}  // namespace gtk_backend

int GtkWindowShell::run(std::function<std::expected<void, std::string>()> setup) {
  bool failed = false;
  // Queued, not run at once: the setup belongs to the running loop.
  gtk_backend::queue_main([&] {
    impl_->mark("setup-start");
    if (auto done = setup(); !done) {
      std::fprintf(stderr, "erreur au lancement de MolavestraViza : %s\n", done.error().c_str());
      failed = true;
      gtk_main_quit();
      return;
    }
    impl_->mark("setup-done");
    impl_->event("setup-done");
  });
  gtk_main();
  impl_->exiting = true;
  if (failed) return 1;
  impl_->event("exit " + std::to_string(impl_->exit_code));
  return impl_->exit_code;
}

bool GtkWindowShell::post_to_ui(std::function<void()> work) {
  if (impl_->exiting) return false;
  gtk_backend::post_main(std::move(work));
  return true;
}

bool GtkWindowShell::request_exit(int code) {
  if (impl_->exiting) return false;
  gtk_backend::post_main([impl = impl_.get(), code] {
    impl->exit_code = code;
    gtk_main_quit();
  });
  return true;
}

}  // namespace molavestra::webview
