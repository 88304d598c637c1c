// The shell object: its making and its end. Each concern lives in its own file
// beside this one (see gtk_shell_impl.h).

#include "webview/gtk/gtk_window_shell.h"

#include "webview/gtk/gtk_shell_impl.h"

#include <utility>

namespace molavestra::webview {

GtkWindowShell::GtkWindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkWindowShell::~GtkWindowShell() {
  gtk_backend::stop_listening_for_second_launch(*impl_);
  gtk_backend::stop_listening_for_session_end(*impl_);
  if (impl_->dump_source) g_source_remove(impl_->dump_source);
  // Windows go first, while the tray, settings and web context they use are still there.
  impl_->windows.clear();
}

std::expected<std::unique_ptr<GtkWindowShell>, std::string> GtkWindowShell::create(GtkShellOptions options,
                                                                                   ShellHandlers handlers) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("affichage graphique indisponible"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  if (!impl->options.test_events.empty()) impl->events.open(impl->options.test_events, std::ios::app);

  std::string data_dir = impl->options.data_dir.string();
  std::string cache_dir = impl->options.cache_dir.string();
  gtk_backend::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  impl->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  // Cookies (the practice application's "rester connecte") survive a restart.
  std::string cookies = (impl->options.data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  gtk_backend::serve_pages(*impl);
  gtk_backend::handle_downloads(*impl);

  impl->settings.reset(webkit_settings_new());
  // No GPU here: software rendering only, which also saves memory.
  webkit_settings_set_hardware_acceleration_policy(impl->settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(impl->settings.get(), FALSE);

  if (impl->events.is_open()) gtk_backend::start_dump_requests(*impl);
  gtk_backend::listen_for_second_launch(*impl);
  gtk_backend::listen_for_session_end(*impl);
  impl->mark("shell-created");
  return std::unique_ptr<GtkWindowShell>(new GtkWindowShell(std::move(impl)));
}

}  // namespace molavestra::webview
