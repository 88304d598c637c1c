#pragma once
// The program apart from its window backend: the install layout, the supervisor, the
// task runtime, the command dispatcher and the application logic, wired together. Each
// entry point (main_gtk.cpp, main_win32.cpp) makes its window shell with `handlers()`
// and `page`/`page_scripts`, then `attach`es it and runs its loop with `setup`.
//
// The static configuration (identity, pages, icon) is compiled in as constants:
// nothing is built at run time before the window shell, so there is no context thread
// to fail.

#include "app/first_page_gate.h"
#include "app/shell_app.h"
#include "commands/dispatcher.h"
#include "network/main_pc_check.h"
#include "runtime/task_runtime.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"
#include "storage/backup.h"
#include "storage/backup_coordinator.h"
#include "storage/quit.h"
#include "storage/storage.h"
#include "webview/window_shell.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The shell's handlers: the application's, the dispatcher's commands, and opening
  // addresses with the default program. Valid once the shell is attached.
  webview::ShellHandlers handlers();
  void attach(webview::WindowShell& shell);
  std::expected<void, std::string> setup();

  // The embedded page store as the window shells read it; the first page asked opens the
  // way for the server's start.
  webview::PageSource pages();
  static std::optional<webview::Page> page(std::string_view path);
  // The sources of the named page scripts that exist in the store, in this order.
  static std::vector<std::string> page_scripts(std::initializer_list<std::string_view> keys);
  // The default window icon, compiled in.
  static webview::Icon icon();
  // Environment lookup; absent when unset or not valid text.
  static std::optional<std::string> environment(std::string_view name);

 private:
  // What follows every sound backup, automatic or the quit's.
  void after_sound_backup(const std::filesystem::path& folder);
  void start_automatic_backups();

  // The services of a workstation (no base, no server, no backup) in place of the rest.
  ShellServices workstation_services(ShellServices services);

  const InstallLayout layout_;
  // Set when this PC shows a main PC's application instead of running its own.
  const std::optional<WorkstationRole> workstation_;
  ServerSupervisor supervisor_;
  // Before the runtime: the startup task may still wait on it when the program ends.
  FirstPageGate first_page_;
  TaskRuntime runtime_;
  CommandDispatcher dispatcher_;
  const LineSink lines_;
  BackupCoordinator backups_;
  std::optional<ShellApp> app_;  // built once the window shell exists; handlers run only after
};

// Runs the program on the window shell just made for it: attaches it, runs its loop
// with the setup step, and ends the process with the loop's exit code (1 when the shell
// could not be made).
template <class Shell>
int run_program(Program& program, std::expected<std::unique_ptr<Shell>, std::string> shell) {
  if (!shell) {
    std::fprintf(stderr, "erreur au lancement de MolavestraViza : %s\n", shell.error().c_str());
    return 1;
  }
  program.attach(**shell);

  int code = (*shell)->run([&program] { return program.setup(); });

  // Tasks may still wait on the server (the startup task waits up to 15 s): end here
  // rather than join them. The server itself is left running, as on any other exit.
  shell->reset();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace molavestra
