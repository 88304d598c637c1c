// Server supervision against real processes: the demo server stand-in (PHP's
// built-in server on 127.0.0.1:5051) and small fixture programs, in a temporary
// installation and program-data root. Every process named frankenphp is killed at
// the end of each test.
#include "server/server_supervisor.h"

#include "fake_layout_environment.h"
#include "platform/process_control.h"
#include "runtime/task_runtime.h"
#include "supervision_support.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::Lines;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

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

// Server processes that are not workers of another server process.
std::size_t server_masters() {
  auto all = processes_named(kServerProgramName);
  std::set<pid_t> pids;
  for (const auto& p : all) pids.insert(p.pid);
  std::size_t masters = 0;
  for (const auto& p : all) masters += p.state != 'Z' && !pids.contains(p.parent);
  return masters;
}

// Children of this test process left as zombies, after giving the reaper a moment.
std::size_t zombie_children() {
  std::size_t zombies = 0;
  for (int round = 0; round < 100; ++round) {
    zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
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

EtatInitialisation state_with(bool active) {
  EtatInitialisation state;
  state.frankenphp_actif = active;
  return state;
}

// Counts the calls of the startup task's readiness callback.
class ReadyCalls {
 public:
  std::function<void()> callback() {
    return [this] { count_.fetch_add(1); };
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// Never listens; prints what it was given, then stays alive under the program's name.
const char* kQuietServer = R"SH(#!/bin/bash
echo "cwd=$PWD"
echo "args=$*"
echo "stdin=$(readlink /proc/self/fd/0)"
tr '\0' '\n' < /proc/$$/environ | grep '^MOLAVESTRA_' | sed 's/^/env:/'
echo "on-stderr" >&2
exec -a frankenphp sleep 600
)SH";

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    bin_ = base_ / "install" / "bin";
    fs::create_directories(bin_);
    env_.real_file_system = true;
    env_.program = base_ / "install" / "molavestra-viza";
    env_.set("PROGRAMDATA", (base_ / "pd").string());
    // Holding the port lock, any server still around is stale (left by an earlier run).
    ASSERT_TRUE(system_process_control().kill_all(kServerProgramName));
    ASSERT_FALSE(supervisor().is_process_running()) << "a frankenphp process is already running";
    ASSERT_FALSE(supervisor().port_ready()) << "port 5051 is already in use";
  }

  void TearDown() override {
    (void)system_process_control().kill_all(kServerProgramName);
    (void)system_process_control().kill_all(kListenerName);
  }

  void install_stand_in() {
    for (const auto& entry : fs::directory_iterator(MOLAVESTRA_DEMO_BIN_DIR)) {
      fs::copy(entry.path(), bin_ / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    const fs::path htdocs = base_ / "install" / "htdocs";
    write_file(htdocs / "login.php", "<?php echo 'login';\n");
    write_file(htdocs / "env.php",
               "<?php foreach (['MOLAVESTRA_LOG_DIR', 'MOLAVESTRA_DOCUMENTS_DIR', 'MOLAVESTRA_TMP_DIR', "
               "'MOLAVESTRA_LOGO_DIR'] as $n) { echo $n, '=', getenv($n), \"\\n\"; }\n");
  }

  void install_quiet_server() {
    write_file(bin_ / "frankenphp", kQuietServer, true);
    write_file(bin_ / "Caddyfile", "# fixture\n");
  }

  ServerSupervisor supervisor() { return ServerSupervisor(layout_, system_process_control(), lines_.sink()); }
  fs::path pd() const { return base_ / "pd" / "MolavestraViza"; }

  static constexpr const char* kListenerName = "mv-test-listener";
  test::TempDir tmp_;
  fs::path base_;
  fs::path bin_;
  test::FakeLayoutEnvironment env_;
  InstallLayout layout_{env_};
  Lines lines_;
};

TEST_F(Supervision, StandInStartsServesWithTheFoldersAndStopFreesThePort) {
  install_stand_in();
  const fs::path logos = base_ / "install" / "htdocs" / "logo";
  write_file(logos / "a.png", "new a");
  write_file(logos / "b.png", "new b");
  fs::create_directories(logos / "sub");
  write_file(logos / "sub" / "c.png", "nested");
  write_file(pd() / "logo" / "a.png", "practice's own a");
  write_file(pd() / "logs" / "frankenphp.log", "output of an earlier run\n");

  auto sup = supervisor();
  ASSERT_TRUE(sup.start()) << "start failed";
  ASSERT_TRUE(sup.wait_until_ready(15s));
  EXPECT_TRUE(sup.is_process_running());

  EXPECT_EQ(http_get("/login.php"), "login");
  std::ostringstream expected;
  expected << "MOLAVESTRA_LOG_DIR=" << (pd() / "logs").string() << "\n"
           << "MOLAVESTRA_DOCUMENTS_DIR=" << (pd() / "documents").string() << "\n"
           << "MOLAVESTRA_TMP_DIR=" << (pd() / "tmp").string() << "\n"
           << "MOLAVESTRA_LOGO_DIR=" << (pd() / "logo").string() << "\n";
  EXPECT_EQ(http_get("/env.php"), expected.str());

  for (const char* folder : {"documents/facture", "documents/radios", "tmp", "logo"}) {
    EXPECT_TRUE(fs::is_directory(pd() / folder)) << folder;
  }
  EXPECT_EQ(read_file(pd() / "logo" / "a.png"), "practice's own a");  // never overwritten
  EXPECT_EQ(read_file(pd() / "logo" / "b.png"), "new b");
  EXPECT_FALSE(fs::exists(pd() / "logo" / "sub"));

  const std::string log = read_file(pd() / "logs" / "frankenphp.log");
  EXPECT_EQ(log.find("earlier run"), std::string::npos) << "the log is emptied at each start";
  EXPECT_NE(log.find("GET /login.php"), std::string::npos) << log;

  ASSERT_TRUE(sup.stop());
  EXPECT_FALSE(sup.is_process_running());
  EXPECT_FALSE(sup.port_ready()) << "killing every frankenphp process frees the port";
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, ServerGetsWorkingFolderArgumentsEnvironmentAndOneSharedLog) {
  install_quiet_server();
  // An inheritable descriptor of the shell must not reach the server.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  ::close(leaked);

  const fs::path log_path = pd() / "logs" / "frankenphp.log";
  std::string log;
  for (int i = 0; i < 250 && log.find("on-stderr") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read_file(log_path);
  }
  EXPECT_NE(log.find("cwd=" + bin_.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("args=run -c Caddyfile\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stdin=/dev/null\n"), std::string::npos) << log;
  const std::string env_lines = "env:MOLAVESTRA_LOG_DIR=" + (pd() / "logs").string() +
                                "\nenv:MOLAVESTRA_DOCUMENTS_DIR=" + (pd() / "documents").string() +
                                "\nenv:MOLAVESTRA_TMP_DIR=" + (pd() / "tmp").string() +
                                "\nenv:MOLAVESTRA_LOGO_DIR=" + (pd() / "logo").string() + "\n";
  EXPECT_NE(log.find(env_lines), std::string::npos) << "the four variables, in order\n" << log;

  // Once it runs under the program's name: only 0, 1 and 2 are open.
  std::vector<ProcessInfo> server;
  for (int i = 0; i < 250; ++i) {
    server = processes_named(kServerProgramName);
    if (server.size() == 1 && read_file("/proc/" + std::to_string(server[0].pid) + "/comm") == "sleep\n") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server.size(), 1u);
  std::set<std::string> fds;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(server[0].pid) + "/fd")) {
    fds.insert(fd.path().filename());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server[0].pid) + "/fd/1"), log_path);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server[0].pid) + "/fd/2"), log_path);

  // A process of that name that never listens is running but not ready.
  EXPECT_TRUE(sup.is_process_running());
  EXPECT_FALSE(sup.wait_until_ready(1s));
}

TEST_F(Supervision, RelativeBinFolderAndProgramDataRootStartTheServerOnTheShellsFolders) {
  // "MOLAVESTRA_BIN_DIR" relative and "PROGRAMDATA" empty: both are resolved against
  // the shell's current folder, and the server (which runs in the bin folder) is
  // told the folders that the shell made there.
  install_quiet_server();
  env_.set("MOLAVESTRA_BIN_DIR", "install/bin");
  env_.set("PROGRAMDATA", "");
  env_.program = base_ / "elsewhere" / "molavestra-viza";
  const fs::path shell_folder = fs::current_path();
  fs::current_path(base_);
  auto started = supervisor().start();
  fs::current_path(shell_folder);
  ASSERT_TRUE(started) << started.error();

  const fs::path root = base_ / "MolavestraViza";
  std::string log;
  for (int i = 0; i < 250 && log.find("on-stderr") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read_file(root / "logs" / "frankenphp.log");
  }
  EXPECT_NE(log.find("cwd=" + bin_.string() + "\n"), std::string::npos) << log;
  const std::string env_lines = "env:MOLAVESTRA_LOG_DIR=" + (root / "logs").string() +
                                "\nenv:MOLAVESTRA_DOCUMENTS_DIR=" + (root / "documents").string() +
                                "\nenv:MOLAVESTRA_TMP_DIR=" + (root / "tmp").string() +
                                "\nenv:MOLAVESTRA_LOGO_DIR=" + (root / "logo").string() + "\n";
  EXPECT_NE(log.find(env_lines), std::string::npos) << log;
  for (const char* folder : {"logs", "documents/facture", "tmp", "logo"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
}

TEST_F(Supervision, StaleServerIsKilledBeforeANewStartAndNoZombieRemains) {
  install_quiet_server();
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  // The stand-in's script forks subshells that carry its name until it execs the
  // quiet server: wait for that one process alone.
  auto settled = [](const std::vector<ProcessInfo>& found) {
    return found.size() == 1 && read_file("/proc/" + std::to_string(found[0].pid) + "/comm") == "sleep\n";
  };
  std::vector<ProcessInfo> first;
  for (int i = 0; i < 250 && !settled(first); ++i) {
    first = processes_named(kServerProgramName);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(first.size(), 1u);

  // The log cannot be opened (a folder has its name): the server starts anyway.
  fs::remove(pd() / "logs" / "frankenphp.log");
  fs::create_directories(pd() / "logs" / "frankenphp.log");
  ASSERT_TRUE(sup.start());
  std::vector<ProcessInfo> second;
  for (int i = 0; i < 250; ++i) {
    second = processes_named(kServerProgramName);
    if (settled(second) && second[0].pid != first[0].pid) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(second.size(), 1u) << second[0].pid << " " << second[0].state << " " << second[1].pid << " "
                               << second[1].state << " " << second[1].parent << " first " << first[0].pid;
  EXPECT_NE(second[0].pid, first[0].pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second[0].pid) + "/fd/1"), fs::path("/dev/null"));

  ASSERT_TRUE(sup.stop());
  EXPECT_TRUE(sup.stop()) << "stopping when nothing runs succeeds";
  EXPECT_EQ(zombie_children(), 0u);
  for (const auto& p : processes_named(kServerProgramName)) EXPECT_EQ(p.state, 'Z') << p.pid << " survived the stop";
}

TEST_F(Supervision, LogThatIsALinkIsNotFollowedAndTheServerStartsWithoutIt) {
  // A link planted in the log's place would let a start empty any file and fill it
  // with the server's output: it is refused like a log that cannot be opened.
  install_quiet_server();
  const fs::path target = base_ / "someone-elses.conf";
  write_file(target, "precious\n");
  fs::create_directories(pd() / "logs");
  fs::create_symlink(target, pd() / "logs" / "frankenphp.log");

  ASSERT_TRUE(supervisor().start());
  std::vector<ProcessInfo> server;
  for (int i = 0; i < 250; ++i) {  // once it runs under the name, its output is written
    server = processes_named(kServerProgramName);
    if (server.size() == 1 && read_file("/proc/" + std::to_string(server[0].pid) + "/comm") == "sleep\n") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server.size(), 1u) << "the server starts anyway";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server[0].pid) + "/fd/1"), fs::path("/dev/null"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server[0].pid) + "/fd/2"), fs::path("/dev/null"));
  EXPECT_EQ(read_file(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(pd() / "logs" / "frankenphp.log"));
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, StartFailuresAndTheirMessages) {
  auto sup = supervisor();
  ReadyCalls ready;

  // No bin folder anywhere above the program.
  env_.program = base_ / "elsewhere" / "molavestra-viza";
  fs::create_directories(base_ / "elsewhere");
  EXPECT_EQ(sup.start().error(), "frankenphp introuvable. Re-installer MolavestraViza.");
  env_.program = base_ / "install" / "molavestra-viza";

  // The program without its Caddyfile: refused before any folder is made.
  write_file(bin_ / "frankenphp", kQuietServer, true);
  EXPECT_EQ(sup.start().error(), "Caddyfile introuvable : " + (bin_ / "Caddyfile").string());
  sup.startup_server_task(ready.callback());
  EXPECT_FALSE(fs::exists(base_ / "pd")) << "nothing created before the checks pass";
  EXPECT_EQ(lines_.all(), std::vector<std::string>{"[frankenphp] demarrage echoue : Caddyfile introuvable : " +
                                                   (bin_ / "Caddyfile").string()});
  EXPECT_EQ(ready.count(), 0);

  int collected = 0;
  auto state = sup.start_if_needed([&] {
    ++collected;
    auto s = state_with(false);
    s.hostname = "first";
    return s;
  });
  EXPECT_EQ(collected, 1) << "a failed start returns the first state";
  EXPECT_EQ(state.hostname, "first");
  EXPECT_EQ(lines_.all().size(), 2u);
  EXPECT_EQ(lines_.all().back(), lines_.all().front());

  // A program that the system refuses to run.
  write_file(bin_ / "Caddyfile", "# fixture\n");
  fs::permissions(bin_ / "frankenphp", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sup.start().error(), "Echec demarrage FrankenPHP : Permission denied");
  EXPECT_TRUE(fs::is_directory(pd() / "tmp")) << "a failed start keeps what it created";
}

TEST_F(Supervision, StartRefusesADataRootThatThisUserCannotWrite) {
  // Under a plain file nothing can be created, even by root: the same refusal as a
  // user outside the group that owns the machine's data root.
  install_quiet_server();
  write_file(base_ / "blocker", "not a folder\n");
  env_.set("PROGRAMDATA", (base_ / "blocker").string());
  const fs::path root = base_ / "blocker" / "MolavestraViza";
  auto started = supervisor().start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Impossible d'ecrire dans le dossier de donnees " + root.string() +
                                 " : Not a directory. Verifiez les droits.");
  EXPECT_FALSE(supervisor().is_process_running()) << "no server without its folders";

  // A writable root starts as before and leaves no probe behind.
  env_.set("PROGRAMDATA", (base_ / "pd").string());
  ASSERT_TRUE(supervisor().start());
  EXPECT_FALSE(fs::exists(pd() / "logs" / ".molavestra_start_probe"));
}

TEST_F(Supervision, CopiedLogosAreWritableByWhoeverMayWriteTheLogoFolder) {
  install_quiet_server();
  const fs::path installed = base_ / "install" / "htdocs" / "logo" / "logo.png";
  write_file(installed, "logo");
  const fs::perms file_mode =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms shared =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  const fs::perms private_to_owner = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  struct Case {
    fs::perms folder;
    fs::perms copy;
  };
  for (const Case& c : {Case{shared, file_mode | fs::perms::group_write}, Case{private_to_owner, file_mode}}) {
    fs::permissions(installed, file_mode);
    fs::remove_all(pd() / "logo");
    fs::create_directories(pd() / "logo");
    fs::permissions(pd() / "logo", c.folder);
    ASSERT_TRUE(supervisor().start());
    EXPECT_EQ(fs::status(pd() / "logo" / "logo.png").permissions(), c.copy)
        << "logo folder " << static_cast<int>(c.folder);
  }
}

// Listens on 127.0.0.1:5051 under the name given first, as the account given second
// (-1: this one), switching account before the socket is made.
const char* kListenerScript = R"SH(#!/bin/bash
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

TEST_F(Supervision, ListenerThatIsNotOurServerIsNeverReadyAndNeverHandedTheWindow) {
  // Any account may listen on the port first. Neither a program of another name nor
  // one that takes the server's name under another account is this installation's
  // server: the flows start nothing that could not listen, hand nothing over, and a
  // stop is no success while it holds the port.
  write_file(base_ / "listener", kListenerScript, true);
  install_quiet_server();
  struct Case {
    const char* name;
    std::string program;
    int uid;
    std::string who;  // how the message names it, before the pid
  };
  const Case cases[] = {
      {"another program of this account", kListenerName, -1, std::string(kListenerName) + ", pid "},
      {"the server's name under another account", kServerProgramName, 65534, "frankenphp, pid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.program = base_ / "listener";
    request.arguments = {c.program, std::to_string(c.uid)};
    request.working_dir = base_;
    ASSERT_TRUE(system_process_control().spawn_detached(request));
    auto sup = supervisor();
    PortVerdict verdict;
    for (int i = 0; i < 500 && verdict.holder != PortHolder::foreign; ++i) {
      std::this_thread::sleep_for(20ms);
      verdict = sup.probe_port();
    }
    ASSERT_EQ(verdict.holder, PortHolder::foreign);
    EXPECT_TRUE(verdict.problem.starts_with("Le port 5051 est occupe par un autre programme (" + c.who))
        << verdict.problem;
    EXPECT_EQ(verdict.problem.find(", autre compte)") != std::string::npos, c.uid >= 0) << verdict.problem;
    EXPECT_FALSE(sup.port_ready());
    EXPECT_FALSE(sup.wait_until_ready(1s));
    if (c.uid >= 0) {
      // These tests run as root, whose stop kills every process of the server's name,
      // whoever runs it (another account's refusal is a stop failure of its own).
      ASSERT_TRUE(sup.stop());
      EXPECT_EQ(sup.probe_port(), PortVerdict{});
      continue;
    }

    const std::string failed = "[frankenphp] demarrage echoue : " + verdict.problem;
    ReadyCalls ready;
    sup.startup_server_task(ready.callback());
    EXPECT_EQ(ready.count(), 0) << "the window is never sent there";
    EXPECT_EQ(lines_.all(), std::vector<std::string>{failed});

    int collected = 0;
    auto state = sup.start_if_needed([&] {
      ++collected;
      return state_with(sup.port_ready());
    });
    EXPECT_FALSE(state.frankenphp_actif);
    EXPECT_EQ(collected, 1) << "a failed start, no wait";
    EXPECT_EQ(lines_.all(), (std::vector<std::string>{failed, failed}));
    EXPECT_EQ(sup.start().error(), verdict.problem);
    EXPECT_FALSE(fs::exists(pd() / "logs" / "frankenphp.log")) << "nothing emptied nor started";
    EXPECT_EQ(server_masters(), 0u);

    EXPECT_EQ(sup.stop().error(), verdict.problem);
    EXPECT_EQ(sup.restart().error(), verdict.problem);
    EXPECT_EQ(sup.probe_port().holder, PortHolder::foreign) << "a program of another name is left alone";
    ASSERT_TRUE(system_process_control().kill_all(kListenerName));
    EXPECT_EQ(sup.probe_port(), PortVerdict{});
    EXPECT_TRUE(sup.stop()) << "once it is gone";
  }
}

TEST_F(Supervision, TheServersOwnListenerIsReadyWithItsWorkers) {
  install_stand_in();
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(sup.wait_until_ready(15s));
  EXPECT_EQ(sup.probe_port(), (PortVerdict{PortHolder::ours, {}}));
  ASSERT_TRUE(sup.stop());
  EXPECT_EQ(sup.probe_port(), PortVerdict{});
}

TEST_F(Supervision, LogThatIsAFifoHoldsNoStart) {
  // Opening a FIFO for writing waits for a reader: planted in the log's place, it
  // would hang every start (and `initialiser`, and the splash page behind it).
  install_quiet_server();
  fs::create_directories(pd() / "logs");
  ASSERT_EQ(::mkfifo((pd() / "logs" / "frankenphp.log").c_str(), 0666), 0);

  ASSERT_TRUE(supervisor().start());
  std::vector<ProcessInfo> server;
  for (int i = 0; i < 250; ++i) {
    server = processes_named(kServerProgramName);
    if (server.size() == 1 && read_file("/proc/" + std::to_string(server[0].pid) + "/comm") == "sleep\n") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server.size(), 1u) << "the server starts anyway";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server[0].pid) + "/fd/1"), fs::path("/dev/null"));
  EXPECT_EQ(fs::status(pd() / "logs" / "frankenphp.log").type(), fs::file_type::fifo);
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, StandInRefusesWhatItDoesNotUnderstand) {
  install_stand_in();
  const std::pair<const char*, int> cases[] = {
      {"", 2},
      {"run", 2},
      {"run -c", 2},
      {"serve -c Caddyfile", 2},
      {"run -c Caddyfile --watch", 2},
      {"run --config", 2},
      {"run -c no-such-file", 1},
  };
  for (const auto& [arguments, status] : cases) {
    SCOPED_TRACE(arguments);
    const std::string command = "cd '" + bin_.string() + "' && ./frankenphp " + arguments + " >/dev/null 2>&1";
    const int result = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), status);
  }
  EXPECT_FALSE(supervisor().port_ready());
}

TEST_F(Supervision, RestartFromNothingBringsTheServerUp) {
  install_stand_in();
  auto sup = supervisor();
  ASSERT_TRUE(sup.restart());
  EXPECT_EQ(http_get("/login.php"), "login");
  ASSERT_TRUE(sup.restart()) << "restart of a running server";
  EXPECT_EQ(server_masters(), 1u);
  EXPECT_EQ(http_get("/login.php"), "login");
}

TEST_F(Supervision, RestartOfAServerThatNeverListensTimesOut) {
  install_quiet_server();
  EXPECT_EQ(supervisor().restart().error(), "Le serveur n'a pas redemarre dans les temps.");
}

TEST_F(Supervision, ConcurrentStartupTaskAndStartIfNeededStartOneServer) {
  install_stand_in();
  TaskRuntime runtime(4, 1);
  ReadyCalls ready;
  const ServerSupervisor sup = supervisor();
  std::promise<EtatInitialisation> state;
  runtime.spawn([&] { sup.startup_server_task(ready.callback()); });
  runtime.spawn([&] { state.set_value(sup.start_if_needed([&] { return state_with(sup.port_ready()); })); });
  runtime.join();

  EXPECT_TRUE(state.get_future().get().frankenphp_actif);
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(server_masters(), 1u);
  EXPECT_EQ(http_get("/login.php"), "login");
  EXPECT_TRUE(lines_.all().empty());
}

// Never listens; counts its starts in a file beside the installation.
std::string counting_quiet_server(const fs::path& starts) {
  return "#!/bin/bash\necho started >> '" + starts.string() + "'\nexec -a frankenphp sleep 600\n";
}

TEST_F(Supervision, InitialiserBehindAStartUnderWayTakesItsOutcomeAndStartsNothing) {
  // At launch the startup task starts a server that never listens and waits 15 s;
  // `initialiser` arrives meanwhile. It waits for that start and takes its outcome: one
  // server, one wait, no second start that would kill the first and wait again.
  install_quiet_server();
  const fs::path starts = base_ / "starts";
  write_file(bin_ / "frankenphp", counting_quiet_server(starts), true);
  const ServerSupervisor sup = supervisor();
  ReadyCalls ready;

  const auto began = std::chrono::steady_clock::now();
  std::thread task([&] { sup.startup_server_task(ready.callback()); });
  for (int i = 0; i < 500 && read_file(starts).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(read_file(starts), "started\n") << "the startup task's start";
  const auto first_server = processes_named(kServerProgramName);

  int collected = 0;
  const auto state = sup.start_if_needed([&] {
    ++collected;
    return state_with(sup.port_ready());
  });
  const auto waited = std::chrono::steady_clock::now() - began;
  task.join();

  EXPECT_FALSE(state.frankenphp_actif);
  EXPECT_EQ(collected, 2) << "gathered again after the wait";
  EXPECT_EQ(read_file(starts), "started\n") << "nothing started behind the startup task";
  const auto server = processes_named(kServerProgramName);
  ASSERT_EQ(server.size(), 1u);
  ASSERT_EQ(first_server.size(), 1u);
  EXPECT_EQ(server[0].pid, first_server[0].pid) << "the first server was not replaced";
  EXPECT_LT(waited, 25s) << "one 15 s wait, not two";
  EXPECT_EQ(ready.count(), 0);
  EXPECT_TRUE(lines_.all().empty());

  // An explicit restart still stops that server and starts another.
  EXPECT_EQ(sup.restart().error(), "Le serveur n'a pas redemarre dans les temps.");
  EXPECT_EQ(read_file(starts), "started\nstarted\n");
}

TEST_F(Supervision, AStartThatFailedWhileInitialiserGatheredIsItsOutcome) {
  // The startup task's start fails (no Caddyfile yet) while `initialiser` gathers its
  // first record; the file appears just after. `initialiser` reports that failure and
  // starts nothing, as if it had waited for that start.
  install_quiet_server();
  const fs::path starts = base_ / "starts";
  write_file(bin_ / "frankenphp", counting_quiet_server(starts), true);
  fs::remove(bin_ / "Caddyfile");
  const ServerSupervisor sup = supervisor();
  ReadyCalls ready;
  const std::string failure =
      "[frankenphp] demarrage echoue : Caddyfile introuvable : " + (bin_ / "Caddyfile").string();

  int collected = 0;
  const auto state = sup.start_if_needed([&] {
    if (++collected == 1) {
      sup.startup_server_task(ready.callback());
      write_file(bin_ / "Caddyfile", "# fixture\n");
    }
    return state_with(sup.port_ready());
  });
  EXPECT_FALSE(state.frankenphp_actif);
  EXPECT_EQ(collected, 1) << "a failed start answers with the first record";
  EXPECT_EQ(lines_.all(), (std::vector<std::string>{failure, failure}));
  EXPECT_FALSE(fs::exists(starts)) << "no server was started";

  // A later `initialiser` (the diagnostic page's "Ouvrir l'application") starts anew.
  install_stand_in();
  collected = 0;
  EXPECT_TRUE(sup.start_if_needed([&] {
                   ++collected;
                   return state_with(sup.port_ready());
                 })
                  .frankenphp_actif);
  EXPECT_EQ(collected, 2);
  EXPECT_EQ(http_get("/login.php"), "login");
}

}  // namespace
}  // namespace molavestra
