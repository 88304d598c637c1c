#include "platform/process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace molavestra {

SpawnOutput& SpawnOutput::operator=(SpawnOutput&& other) noexcept {
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

SpawnOutput::~SpawnOutput() {
  if (valid()) ::close(static_cast<int>(native_));
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // libstdc++ throws from a failed read (ESRCH when the process ends while its
  // /proc file is read): that process is simply gone.
  try {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

struct ProcessStat {
  char state = '?';
  unsigned long flags = 0;
};

// Fields of /proc/<pid>/stat after the command in parentheses, or absent when the
// process is gone.
std::optional<ProcessStat> process_stat(pid_t pid) {
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  ProcessStat result;
  long skip = 0;
  fields >> result.state;
  for (int i = 0; i < 5; ++i) fields >> skip;  // ppid pgrp session tty_nr tpgid
  fields >> result.flags;
  return result;
}

bool is_live(pid_t pid) {
  auto stat = process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD

// Like pidof: the base name of argv[0]; the kernel's command name when argv[0] does
// not match (a script started through its interpreter, a process without argv).
bool carries_name(pid_t pid, std::string_view name) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::optional<std::string> cmdline = read_small_file(base + "/cmdline");
  // A process in the middle of exec shows no arguments for an instant (and may
  // already show its next command name): look again rather than miss it.
  for (int retry = 0; retry < 20 && cmdline && cmdline->empty(); ++retry) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (!is_live(pid)) return false;
    cmdline = read_small_file(base + "/cmdline");
  }
  if (cmdline) {
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (argv0 == name) return true;
  }
  if (auto comm = read_small_file(base + "/comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (*comm == name) return true;
  }
  return false;
}

// Live processes carrying `name`, the calling process excluded.
std::expected<std::vector<pid_t>, std::string> find_processes(std::string_view name) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::unexpected(errno_text(errno));
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const char* text = entry->d_name;
    if (*text < '1' || *text > '9') continue;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0') continue;
    const auto pid = static_cast<pid_t>(value);
    if (pid == self) continue;
    auto stat = process_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') continue;
    if ((stat->flags & kKernelThread) != 0) continue;
    if (carries_name(pid, name) && is_live(pid)) found.push_back(pid);
  }
  return found;
}

class PosixProcessControl final : public ProcessControl {
 public:
  std::expected<bool, std::string> is_running(std::string_view program_name) override {
    auto found = find_processes(program_name);
    if (!found) return std::unexpected(found.error());
    return !found->empty();
  }

  std::expected<void, KillFailure> kill_all(std::string_view program_name) override {
    std::optional<KillFailure> failure;
    std::set<pid_t> refused;
    // SIGKILL is delivered asynchronously, and a server may fork a worker between our
    // listing and its death: kill, wait until the victims are gone, and look again
    // until no process of that name is left (bounded), so that a caller that goes on
    // to copy the database or to bind the port does not race a dying server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (bool first = true;; first = false) {
      auto found = find_processes(program_name);
      if (!found) {
        if (first) return std::unexpected(KillFailure{true, found.error()});
        break;
      }
      std::vector<pid_t> killed;
      for (pid_t pid : *found) {
        if (refused.contains(pid)) continue;
        if (::kill(pid, SIGKILL) == 0) {
          killed.push_back(pid);
        } else if (errno != ESRCH) {  // ESRCH: it ended on its own meanwhile
          if (!failure) failure = KillFailure{false, errno_text(errno)};
          refused.insert(pid);
        }
      }
      if (killed.empty()) break;
      for (pid_t pid : killed) {
        while (is_live(pid) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path& path) override {
    // A link in the file's place is refused (ELOOP), never followed: the shell may run
    // with every right, and following it would empty and overwrite another file.
    // 0666 under the umask (or the data root's default ACL): the next user to start
    // the server must be able to empty it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return SpawnOutput(fd);
  }

  std::expected<void, std::string> spawn_detached(const SpawnRequest& request) override {
    std::vector<std::string> args;
    // The program is found from the shell's current folder, as the system does on
    // Windows: posix_spawn changes to the working folder before exec, which would
    // resolve a relative program path (a relative bin folder) against that folder.
    std::error_code absolute_ec;
    std::filesystem::path program = std::filesystem::absolute(request.program, absolute_ec);
    if (absolute_ec) return std::unexpected(absolute_ec.message());
    args.push_back(program.string());
    args.insert(args.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view item(*entry);
      const auto name = item.substr(0, item.find('='));
      bool replaced = false;
      for (const auto& added : request.added_environment) replaced = replaced || added.first == name;
      if (!replaced) env.emplace_back(item);
    }
    for (const auto& [name, value] : request.added_environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& item : env) envp.push_back(item.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    const std::string working_dir = request.working_dir.string();

    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.output != nullptr && request.output->valid()) {
      const int fd = static_cast<int>(request.output->native());
      // Both streams share one open file description, hence one file position.
      posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    // Nothing else of the shell (sockets, the database, pipes) leaks into the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // Own session: the server outlives the shell and never takes its terminal's
    // signals. Signal dispositions and mask start clean.
    sigset_t defaults;
    sigset_t empty;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) return std::unexpected(errno_text(err));

    // No handle is kept; a detached waiter collects the exit status so that a killed
    // server does not linger as a zombie that still looks like a process.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

ProcessControl& system_process_control() {
  static PosixProcessControl control;
  return control;
}

}  // namespace molavestra
