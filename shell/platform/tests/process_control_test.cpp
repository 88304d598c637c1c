// The Linux process seam on real processes. Each test uses program names of its
// own, so it never touches the shared frankenphp processes or port.
#include "platform/process_control.h"

#include "eventually.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid());
    dir_ = tmp_.path();
    by_comm_ = "mvpc-c" + id;  // within the 15 bytes of a command name, whatever the pid
    by_argv0_ = "mvpc-a" + id;
  }
  void TearDown() override {
    (void)control_.kill_all(by_comm_);
    (void)control_.kill_all(by_argv0_);
  }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/bash\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  bool eventually_running(const std::string& name, bool wanted) {
    return test::eventually([&] {
      auto running = control_.is_running(name);
      return running && *running == wanted;
    });
  }

  ProcessControl& control_ = system_process_control();
  test::TempDir tmp_;
  fs::path dir_;
  std::string by_comm_;
  std::string by_argv0_;
};

TEST_F(ProcessControlTest, FindsByArgv0OrCommandNameAndKillsThemAll) {
  SpawnRequest request;
  request.program = script(by_comm_, "sleep 600\n");  // bash keeps the script's name as command name
  ASSERT_TRUE(control_.spawn_detached(request));
  request.program = script("launcher", "exec -a " + by_argv0_ + " sleep 600\n");  // argv[0] only
  ASSERT_TRUE(control_.spawn_detached(request));
  ASSERT_TRUE(control_.spawn_detached(request));

  EXPECT_TRUE(eventually_running(by_comm_, true));
  EXPECT_TRUE(eventually_running(by_argv0_, true));
  EXPECT_FALSE(*control_.is_running("mvpc-nobody-has-this-name"));

  ASSERT_TRUE(control_.kill_all(by_argv0_));
  EXPECT_FALSE(*control_.is_running(by_argv0_)) << "gone once kill_all returns";
  EXPECT_TRUE(*control_.is_running(by_comm_)) << "other names are left alone";
  EXPECT_TRUE(control_.kill_all(by_argv0_)) << "none left is success";
}

TEST_F(ProcessControlTest, ZombiesDoNotCount) {
  const fs::path quick = script(by_comm_, "exit 0\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(quick.c_str(), quick.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Not reaped yet: a zombie that still carries the name.
  std::string state;
  for (int i = 0; i < 500 && state != "Z"; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (auto close = text.rfind(')'); close != std::string::npos) state = text.substr(close + 2, 1);
  }
  ASSERT_EQ(state, "Z");
  EXPECT_FALSE(*control_.is_running(by_comm_));
  EXPECT_TRUE(control_.kill_all(by_comm_));
  ::waitpid(child, nullptr, 0);
}

TEST_F(ProcessControlTest, RefusedKillIsAFailureWithTheSystemText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a process another user cannot kill";
  SpawnRequest request;
  request.program = script(by_comm_, "sleep 600\n");
  ASSERT_TRUE(control_.spawn_detached(request));
  ASSERT_TRUE(eventually_running(by_comm_, true));

  // An unprivileged child tries to kill the root-owned process.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    std::string report = "setuid failed";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto killed = system_process_control().kill_all(by_comm_);
      report = killed ? "success"
                      : (killed.error().listing_failed ? "listing:" : "refused:") + killed.error().system_message;
    }
    (void)!::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(report, "refused:Operation not permitted");
  EXPECT_TRUE(*control_.is_running(by_comm_));
}

TEST_F(ProcessControlTest, SpawnReportsWhatTheSystemRefuses) {
  SpawnRequest request;
  request.program = dir_ / "missing-program";
  EXPECT_EQ(control_.spawn_detached(request).error(), "No such file or directory");

  request.program = script(by_comm_, "sleep 600\n");
  request.working_dir = dir_ / "missing-folder";
  EXPECT_FALSE(control_.spawn_detached(request));

  EXPECT_FALSE(control_.open_output_file(dir_ / "no" / "such" / "folder.log"));
  auto log = control_.open_output_file(dir_ / "out.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->valid());
}

TEST_F(ProcessControlTest, OutputFileIsCreatedUnderTheUmaskSoThatAGroupMayEmptyIt) {
  // The next user of a shared data root must be able to empty the server log.
  const mode_t previous = ::umask(002);
  auto log = control_.open_output_file(dir_ / "shared.log");
  ::umask(previous);
  ASSERT_TRUE(log);
  EXPECT_EQ(fs::status(dir_ / "shared.log").permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                               fs::perms::group_read | fs::perms::group_write |
                                                               fs::perms::others_read);
}

TEST_F(ProcessControlTest, OutputFileRefusesALinkInItsPlaceAndLeavesItsTargetAlone) {
  const fs::path target = dir_ / "someone-elses.txt";
  std::ofstream(target) << "precious\n";
  const fs::path absent = dir_ / "not-there-yet.txt";
  const struct {
    const char* name;
    fs::path points_to;
  } cases[] = {{"to an existing file", target}, {"to a missing file", absent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / "out.log";
    fs::remove(log);
    fs::create_symlink(c.points_to, log);
    auto opened = control_.open_output_file(log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(log)) << "the link stays as it was";
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
  EXPECT_FALSE(fs::exists(absent)) << "no file created through the link";
}

TEST_F(ProcessControlTest, OutputFileRefusesAFifoInItsPlaceWithoutWaiting) {
  // Opening a FIFO for writing waits for a reader: a FIFO planted in the log's place
  // would hang every start. Without a reader it fails at once; with one it is refused
  // as not a plain file.
  const fs::path log = dir_ / "out.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto opened = control_.open_output_file(log);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such device or address");

  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  opened = control_.open_output_file(log);
  ::close(reader);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Invalid argument");
  EXPECT_EQ(fs::status(log).type(), fs::file_type::fifo);

  // A plain file is still emptied, and written as a blocking file.
  fs::remove(log);
  std::ofstream(log) << "earlier output\n";
  opened = control_.open_output_file(log);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(::fcntl(static_cast<int>(opened->native()), F_GETFL) & O_NONBLOCK, 0);
}

// Listens on a free port of `address` ("4" or "6" for the family), as the account
// `uid` when it is not -1 (switched before the socket is made), and prints
// "<port> <pid>" once it listens.
const char* kListener = R"PY(import os, socket, sys
address, family, uid = sys.argv[1], sys.argv[2], int(sys.argv[3])
if uid >= 0:
    os.setgid(uid)
    os.setuid(uid)
s = socket.socket(socket.AF_INET6 if family == "6" else socket.AF_INET)
s.bind((address, 0))
s.listen(8)
print(s.getsockname()[1], os.getpid(), flush=True)
while True:
    s.accept()[0].close()
)PY";

TEST_F(ProcessControlTest, ListenersOnAPortWithTheirAccountAndTheProcessesHoldingThem) {
  // Real listeners: the table of sockets, the account that made each, and the process
  // that holds it, found through its descriptors. Root (these tests' account) can
  // examine another account's process, so the holder is seen there too.
  std::ofstream(dir_ / "listener.py") << kListener;
  const fs::path server_program = fs::path("/anywhere/bin") / by_argv0_;
  struct Case {
    const char* name;
    const char* address;
    const char* family;
    int uid;
    bool under_server_name;
    bool takes_loopback;
    bool same_account;
  };
  std::vector<Case> cases = {
      {"loopback, under the server's name", "127.0.0.1", "4", -1, true, true, true},
      {"any IPv4 address, another name", "0.0.0.0", "4", -1, false, true, true},
      {"another account's socket", "127.0.0.1", "4", 65534, true, true, false},
      {"another loopback address takes nothing of 127.0.0.1", "127.0.0.2", "4", -1, true, false, true},
  };
  if (fs::exists("/proc/net/tcp6")) {
    cases.push_back({"any IPv6 address (dual stack)", "::", "6", -1, true, true, true});
    cases.push_back({"IPv6 loopback takes nothing of 127.0.0.1", "::1", "6", -1, true, false, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.under_server_name ? by_argv0_ : by_comm_;
    const fs::path out = dir_ / "listener.out";
    fs::remove(out);
    auto log = control_.open_output_file(out);
    ASSERT_TRUE(log);
    SpawnRequest request;
    request.program =
        script("listen.sh", "exec -a " + name + " /usr/bin/python3 '" + (dir_ / "listener.py").string() + "' \"$@\"\n");
    request.arguments = {c.address, c.family, std::to_string(c.uid)};
    request.working_dir = dir_;
    request.output = &*log;
    ASSERT_TRUE(control_.spawn_detached(request));
    std::string printed;
    (void)test::eventually([&] { return (printed = test::read_file(out)).find('\n') != std::string::npos; });
    unsigned port = 0;
    std::uint32_t pid = 0;
    ASSERT_EQ(std::sscanf(printed.c_str(), "%u %u", &port, &pid), 2) << printed;

    auto listeners = control_.listeners_on(static_cast<std::uint16_t>(port), server_program);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(listeners) << listeners.error();
    if (!c.takes_loopback) {
      EXPECT_TRUE(listeners->empty());
      continue;
    }
    ASSERT_EQ(listeners->size(), 1u);
    const PortListener& listener = listeners->front();
    EXPECT_EQ(listener.same_account, c.same_account);
    ASSERT_EQ(listener.holders.size(), 1u);
    EXPECT_EQ(listener.holders[0].pid, pid);
    EXPECT_EQ(listener.holders[0].name, name);
    EXPECT_EQ(listener.holders[0].is_server_program, c.under_server_name);
  }
  auto none = control_.listeners_on(1, server_program);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ProcessControlTest, OutputFileIsSharedByBothStreamsAndAddedVariablesWin) {
  ::setenv("MVPC_SHARED", "from the shell", 1);
  auto log = control_.open_output_file(dir_ / "out.log");
  ASSERT_TRUE(log);
  SpawnRequest request;
  request.program = script(by_comm_, "echo one\necho two >&2\necho \"$MVPC_SHARED|$MVPC_ADDED|$PWD\"\n");
  request.working_dir = dir_;
  request.added_environment = {{"MVPC_SHARED", "replaced"}, {"MVPC_ADDED", "added"}};
  request.output = &*log;
  ASSERT_TRUE(control_.spawn_detached(request));
  ::unsetenv("MVPC_SHARED");

  std::string text;
  (void)test::eventually([&] { return (text = test::read_file(dir_ / "out.log")).find('|') != std::string::npos; });
  EXPECT_EQ(text, "one\ntwo\nreplaced|added|" + dir_.string() + "\n");
}

TEST_F(ProcessControlTest, RelativeProgramIsFoundFromTheShellsFolderNotTheWorkingFolder) {
  // A relative bin folder ("MOLAVESTRA_BIN_DIR=bin") gives a relative program path
  // and the same folder as working folder: the program is still the one that the
  // shell sees from its own current folder.
  fs::create_directories(dir_ / "bin");
  script("bin/" + by_comm_, "echo \"ran in $PWD\"\n");
  auto log = control_.open_output_file(dir_ / "out.log");
  ASSERT_TRUE(log);
  SpawnRequest request;
  request.program = fs::path("bin") / by_comm_;
  request.working_dir = "bin";
  request.output = &*log;
  const fs::path shell_folder = fs::current_path();
  fs::current_path(dir_);
  const bool spawned = control_.spawn_detached(request).has_value();
  fs::current_path(shell_folder);
  ASSERT_TRUE(spawned);

  std::string text;
  (void)test::eventually([&] { return (text = test::read_file(dir_ / "out.log")).find('\n') != std::string::npos; });
  EXPECT_EQ(text, "ran in " + (dir_ / "bin").string() + "\n");
}

}  // namespace
}  // namespace molavestra
