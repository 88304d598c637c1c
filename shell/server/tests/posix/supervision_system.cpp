// The supervision scenarios on a POSIX system: the demo's stand-in (PHP's built-in
// server under the name frankenphp), shell scripts in the server's place, processes
// read from /proc.
#include "posix/supervision_posix.h"
#include "supervision_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace molavestra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kListenerName = "mv-test-listener";

struct ProcessInfo {
  pid_t pid;
  pid_t parent;
  char state;
};

// Every process carrying `name` (argv[0] base name or command name), zombies included.
std::vector<ProcessInfo> processes_named(const std::string& name) {
  std::vector<ProcessInfo> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::string argv0 = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename();
    std::string comm = read_file(entry.path() / "comm");
    if (!comm.empty()) comm.pop_back();
    if (argv0 != name && comm != name) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    ProcessInfo info{static_cast<pid_t>(std::stoi(pid_text)), 0, '?'};
    rest >> info.state >> info.parent;
    found.push_back(info);
  }
  return found;
}

// Children of this test process left as zombies, after giving the reaper a moment.
std::size_t zombie_children() {
  std::size_t zombies = 0;
  for (int round = 0; round < 100; ++round) {
    zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = '?';
      pid_t parent = 0;
      rest >> state >> parent;
      zombies += state == 'Z' && parent == ::getpid();
    }
    if (zombies == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  return zombies;
}

void write_program(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace

namespace {

// The listener of start_listener: listens on 127.0.0.1:5051 under the name given first,
// as the account given second (-1: this one), switching account before the socket is made.
constexpr const char* kListenerScript = R"SH(#!/bin/bash
exec -a "$1" /usr/bin/python3 -c '
import os, socket, sys
uid = int(sys.argv[1])
if uid >= 0:
    os.setgid(uid)
    os.setuid(uid)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 5051))
s.listen(8)
while True:
    s.accept()[0].close()
' "$2"
)SH";

}  // namespace

ProcessControl& supervision_processes() { return system_process_control(); }

std::string program_file_name(std::string_view stem) { return std::string(stem); }

void install_stand_in(const fs::path& install) {
  for (const auto& entry : fs::directory_iterator(MOLAVESTRA_DEMO_BIN_DIR)) {
    fs::copy(entry.path(), install / "bin" / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  write_file(install / "htdocs" / "login.php", "<?php echo 'login';\n");
  write_file(install / "htdocs" / "env.php",
             "<?php foreach (['MOLAVESTRA_LOG_DIR', 'MOLAVESTRA_DOCUMENTS_DIR', 'MOLAVESTRA_TMP_DIR', "
             "'MOLAVESTRA_LOGO_DIR'] as $n) { echo $n, '=', getenv($n), \"\\n\"; }\n");
}

void install_quiet_server(const fs::path& bin, bool counting) {
  std::string script = "#!/bin/bash\n";
  if (counting) script += "echo started >> '" + (bin / "starts").string() + "'\n";
  script += R"SH(echo "cwd=$PWD"
echo "args=$*"
if [ "$(readlink /proc/$$/fd/0)" = /dev/null ]; then echo stdin=null; else echo stdin=other; fi
tr '\0' '\n' < /proc/$$/environ | grep '^MOLAVESTRA_' | sed 's/^/env:/'
echo "on-stderr" >&2
exec -a frankenphp sleep 600
)SH";
  write_program(bin / "frankenphp", script);
  write_file(bin / "Caddyfile", "# fixture\n");
}

std::vector<ProcessId> running_servers() {
  // A server's workers, and the subshells of a script in its place, are its children.
  const auto all = processes_named(kServerProgramName);
  std::set<pid_t> pids;
  for (const auto& p : all) pids.insert(p.pid);
  std::vector<ProcessId> masters;
  for (const auto& p : all) {
    if (p.state != 'Z' && !pids.contains(p.parent)) masters.push_back(static_cast<ProcessId>(p.pid));
  }
  return masters;
}

void expect_no_server_left() {
  EXPECT_EQ(zombie_children(), 0u);
  for (const auto& p : processes_named(kServerProgramName)) EXPECT_EQ(p.state, 'Z') << p.pid << " survived the stop";
}

int run_in_bin(const fs::path& bin, const std::vector<std::string>& arguments) {
  std::string command = "cd '" + bin.string() + "' && ./frankenphp";
  for (const auto& a : arguments) command += " " + a;
  const int result = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
}

std::string make_unrunnable(const fs::path& program) {
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  return "Permission denied";
}

std::string not_a_folder_text() { return "Not a directory"; }

void expect_server_output_in(ProcessId server, const fs::path& file) {
  // Once the quiet server runs under the program's name (the script has exec'd): only
  // 0, 1 and 2 are open, no descriptor of the shell; 1 and 2 go to the log, or to the
  // null device when there is none.
  const fs::path proc = "/proc/" + std::to_string(server);
  ASSERT_TRUE(eventually([&] { return read_file(proc / "comm") == "sleep\n"; })) << read_file(proc / "comm");
  std::set<std::string> fds;
  for (const auto& fd : fs::directory_iterator(proc / "fd")) fds.insert(fd.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  const fs::path output = file.empty() ? fs::path("/dev/null") : file;
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), output);
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2"), output);
}

InheritableHandle::InheritableHandle() : handle_(::open("/dev/null", O_RDONLY)) { EXPECT_GE(handle_, 0); }

InheritableHandle::~InheritableHandle() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void start_listener(const fs::path& base, const std::string& name, int account) {
  write_program(base / "listener", kListenerScript);
  SpawnRequest request;
  request.program = base / "listener";
  request.arguments = {name, std::to_string(account)};
  request.working_dir = base;
  EXPECT_TRUE(system_process_control().spawn_detached(request));
}

std::vector<std::string> start_foreign_listener(const fs::path& base) {
  start_listener(base, kListenerName, -1);
  return {std::string(kListenerName) + ", pid "};
}

void stop_foreign_listeners() { (void)system_process_control().kill_all(kListenerName); }

}  // namespace molavestra::test
