#include "platform/open_default.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace molavestra {

std::expected<void, std::string> open_with_default_app(std::string_view target) {
  std::string argument(target);
  // A target starting with '-' would be read as an option by xdg-open.
  if (!argument.empty() && argument.front() == '-') argument.insert(0, "./");
  char program[] = "xdg-open";
  char* argv[] = {program, argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Own session: the handler outlives us and never takes our terminal's signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The handler (and whatever it starts) gets none of the caller's files: no standard
  // streams (molavestra-ctl's output is its JSON answer alone) and no other descriptor
  // (a lock file, the database, sockets) kept open behind the caller's back.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected("Impossible d'executer xdg-open : " + std::string(std::strerror(rc)));

  // Reap it in the background so that no zombie stays behind.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace molavestra
