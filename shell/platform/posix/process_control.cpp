#include "platform/process_control.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// A listening socket of the kernel's table: who made it, and its inode, by which the
// processes holding it are found.
struct ListeningSocket {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// The address of a row of /proc/net/tcp or tcp6 as bytes in network order: the table
// prints each 32-bit word of the address as the host stores it, in hexadecimal.
std::optional<std::vector<unsigned char>> table_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t word = 0; word < hex.size(); word += 8) {
    std::uint32_t value = 0;
    for (char c : hex.substr(word, 8)) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    unsigned char stored[4];
    std::memcpy(stored, &value, sizeof stored);
    bytes.insert(bytes.end(), stored, stored + 4);
  }
  return bytes;
}

// Whether a socket bound to `address` takes connections made to 127.0.0.1: the
// loopback address itself, any IPv4 address, any IPv6 address (a dual-stack socket;
// whether it is IPv6-only the table does not say) or the IPv4-mapped loopback.
bool takes_loopback(const std::vector<unsigned char>& address) {
  static constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};
  static constexpr std::array<unsigned char, 16> kMappedLoopback = {0, 0, 0,    0,    0,   0, 0, 0,
                                                                    0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  const bool any = std::ranges::all_of(address, [](unsigned char b) { return b == 0; });
  if (address.size() == 4) return any || std::ranges::equal(address, kLoopback);
  return any || std::ranges::equal(address, kMappedLoopback);
}

// The listening sockets of one table (/proc/net/tcp or /proc/net/tcp6) on `port` that
// take connections made to 127.0.0.1. A table that does not exist (no IPv6) is empty.
std::expected<std::vector<ListeningSocket>, std::string> listening_sockets(const char* table, std::uint16_t port) {
  std::vector<ListeningSocket> found;
  std::ifstream in(table);
  if (!in) {
    if (errno == ENOENT) return found;
    return std::unexpected(std::string(table) + " : " + errno_text(errno));
  }
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    long timeout = 0;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto address = table_address(std::string_view(local).substr(0, colon));
    const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (!address || local_port != port || !takes_loopback(*address)) continue;
    found.push_back(ListeningSocket{inode, uid});
  }
  if (in.bad()) return std::unexpected(std::string(table) + " : " + errno_text(EIO));
  return found;
}

// The processes with a descriptor on one of the sockets `inodes`, by inode. Processes
// whose descriptors this account may not read are not seen.
std::vector<std::pair<std::uint64_t, pid_t>> socket_holders(const std::set<std::uint64_t>& inodes) {
  std::vector<std::pair<std::uint64_t, pid_t>> holders;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    const char* text = entry->d_name;
    if (*text < '1' || *text > '9') continue;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0') continue;
    const std::string fd_folder = "/proc/" + std::string(text) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_folder.c_str()), &::closedir);
    if (!fds) continue;
    std::set<std::uint64_t> held;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
      const std::uint64_t inode = std::strtoull(target + 8, nullptr, 10);
      if (!inodes.contains(inode)) continue;
      if (held.insert(inode).second) holders.emplace_back(inode, static_cast<pid_t>(value));
    }
  }
  return holders;
}

// The name a process is listed under: the base name of argv[0], else the command name.
std::string listed_name(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  if (auto cmdline = read_small_file(base + "/cmdline"); cmdline && !cmdline->empty()) {
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (!argv0.empty()) return argv0;
  }
  auto comm = read_small_file(base + "/comm");
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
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

  std::expected<std::vector<PortListener>, std::string> listeners_on(
      std::uint16_t port, const std::filesystem::path& server_program) override {
    std::vector<ListeningSocket> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto found = listening_sockets(table, port);
      if (!found) return std::unexpected(found.error());
      sockets.insert(sockets.end(), found->begin(), found->end());
    }
    std::vector<PortListener> listeners;
    if (sockets.empty()) return listeners;
    std::set<std::uint64_t> inodes;
    for (const auto& socket : sockets) inodes.insert(socket.inode);
    const auto holders = socket_holders(inodes);
    const std::string server_name = server_program.filename().string();
    const uid_t self = ::geteuid();
    for (const auto& socket : sockets) {
      PortListener listener;
      // The table shows the account that made the socket (its owner), whoever holds
      // it now: another account cannot make one that shows ours.
      listener.same_account = socket.uid == self;
      for (const auto& [inode, pid] : holders) {
        if (inode != socket.inode) continue;
        listener.holders.push_back(ListenerHolder{static_cast<std::uint32_t>(pid), listed_name(pid),
                                                  !server_name.empty() && carries_name(pid, server_name)});
      }
      listeners.push_back(std::move(listener));
    }
    return listeners;
  }

  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path& path) override {
    // A link in the file's place is refused (ELOOP), never followed: the shell may run
    // with every right, and following it would empty and overwrite another file.
    // 0666 under the umask (or the data root's default ACL): the next user to start
    // the server must be able to empty it.
    // O_NONBLOCK: a FIFO planted there would block the open (and the start) for ever
    // until someone reads it; it fails at once without a reader, and with one it is
    // refused below. Emptied only once it is known to be a plain file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    SpawnOutput output(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(errno_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    // The server writes it as a plain blocking file.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(errno_text(errno));
    return output;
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
