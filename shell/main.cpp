// molavestra-viza: the desktop program. Assembles the window shell with the
// command dispatcher, the setup step and close-to-hide, then runs the event loop.
//
// The static configuration (identity, pages, icon) is compiled in as constants:
// nothing is built at run time before the window shell, so there is no context
// thread to fail.

#include "app/default_icon.h"
#include "app/shell_app.h"
#include "commands/dispatcher.h"
#include "pages/page_store.h"
#include "platform/downloads_folder.h"
#include "platform/layout_environment.h"
#include "platform/open_default.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "runtime/task_runtime.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"
#include "storage/storage.h"
#include "webview/gtk/gtk_window_shell.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace molavestra;

std::optional<std::string> env(const char* name) { return system_layout_environment().lookup(name); }

// Per-user WebKit data: $XDG_DATA_HOME (else ~/.local/share) and $XDG_CACHE_HOME
// (else ~/.cache), each with a molavestra-viza folder.
fs::path user_folder(const char* xdg_variable, const char* home_default) {
  if (auto xdg = env(xdg_variable); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "molavestra-viza";
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / home_default / "molavestra-viza";
  return fs::path(".molavestra-viza") / xdg_variable;
}

std::string page_script(std::string_view key) {
  auto file = find_page(key);
  return file ? std::string(file->text()) : std::string();
}

}  // namespace

int main() {
  // One program per user session: a later launch only brings the running one forward,
  // before it prepares or starts anything.
  if (webview::claim_launch(std::string(kApplicationId)) == webview::Launch::forwarded) return 0;

  const InstallLayout layout;
  ServerSupervisor supervisor(layout, system_process_control());
  TaskRuntime runtime;
  CommandDispatcher dispatcher(CommandServices{.supervisor = supervisor, .runtime = runtime});
  const LineSink lines = stderr_line_sink();

  std::optional<ShellApp> app;  // built once the window shell exists; handlers run only after

  webview::GtkShellOptions options;
  options.pages = [](std::string_view path) -> std::optional<webview::Page> {
    auto file = find_page(path);
    if (!file) return std::nullopt;
    return webview::Page{std::string(file->mime_type), file->bytes};
  };
  options.window_icon = webview::Icon{16, 16, kDefaultIconRgba};
  for (std::string_view key : {"/scripts/bridge.js", "/scripts/links.js"}) {
    if (std::string source = page_script(key); !source.empty()) options.page_scripts.push_back(std::move(source));
  }
  options.data_dir = user_folder("XDG_DATA_HOME", ".local/share");
  options.cache_dir = user_folder("XDG_CACHE_HOME", ".cache");
  if (auto events = env("MOLAVESTRA_TEST_EVENTS"); events && !events->empty()) options.test_events = *events;

  webview::ShellHandlers handlers = shell_handlers([&app]() -> ShellApp& { return *app; });
  handlers.command = [&dispatcher](std::string_view name, webview::BridgeReply reply) {
    return dispatcher.dispatch_command(name, std::move(reply));
  };
  handlers.open_address = [](std::string_view address) { (void)open_with_default_app(address); };

  auto shell = webview::GtkWindowShell::create(std::move(options), std::move(handlers));
  if (!shell) {
    std::fprintf(stderr, "erreur au lancement de MolavestraViza : %s\n", shell.error().c_str());
    return 1;
  }
  webview::GtkWindowShell& window_shell = **shell;

  app.emplace(window_shell,
              ShellServices{
                  .prepare_storage = [&layout] { return prepare_storage(layout); },
                  .startup_server_task =
                      [&supervisor](std::function<void()> on_ready) { supervisor.startup_server_task(on_ready); },
                  .restart_server = [&supervisor] { return supervisor.restart(); },
                  .quit_with_backup =
                      [&](std::function<bool(int)> request_exit) {
                        quit_with_backup(supervisor, runtime, request_exit, lines);
                      },
                  .spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
                  .open_default = [](const fs::path& file) { (void)open_with_default_app(utf8_from_path(file)); },
                  .environment = [](std::string_view name) { return system_layout_environment().lookup(name); },
                  .lines = lines,
                  .downloads_folder = user_downloads_folder,
              },
              webview::Icon{16, 16, kDefaultIconRgba});

  int code = window_shell.run([&app] { return app->setup_shell(); });

  // Tasks may still wait on the server (the startup task waits up to 15 s): end here
  // rather than join them. The server itself is left running, as on any other exit.
  shell->reset();
  std::fflush(nullptr);
  std::_Exit(code);
}
