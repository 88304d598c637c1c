#pragma once
// The supervision scenarios run on every system against real processes, in a temporary
// installation and program-data root. What they share: the fixture, a GET on the local
// server, a collector of the lines a supervisor reports. What differs between the
// systems (how a stand-in is installed and started, how processes are named and listed)
// is declared below and written once per system in posix/ and win32/.

#include "eventually.h"
#include "fake_layout_environment.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "server/server_supervisor.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace molavestra::test {

// One HTTP GET on the local server; the body, or empty on failure.
inline std::string http_get(const std::string& target) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(SERVER_HOST), SERVER_PORT});
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string response;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
  } catch (const std::exception&) {
    return {};
  }
}

class Lines {
 public:
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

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

inline EtatInitialisation state_with(bool active) {
  EtatInitialisation state;
  state.frankenphp_actif = active;
  return state;
}

// ---- Written once per system (posix/supervision_system.cpp, win32/supervision_system.cpp).

using ProcessId = std::uint64_t;

// The process control that the shell uses on this system.
ProcessControl& supervision_processes();
// A program's file name on this system ("molavestra-viza", "molavestra-viza.exe").
std::string program_file_name(std::string_view stem);
// The serving stand-in in `install`/bin, its Caddyfile, and htdocs/login.php ("login");
// GET /env.php answers the four MOLAVESTRA_*_DIR variables, one "NAME=value" line each.
void install_stand_in(const std::filesystem::path& install);
// A server that never listens: it writes in its output "cwd=", "args=", "stdin=null"
// (its input is the null device), one "env:" line per MOLAVESTRA_ variable, then
// "on-stderr" on its error stream, and stays alive under the server's name. Counting:
// it first adds a line "started" to the file "starts" of the bin folder.
void install_quiet_server(const std::filesystem::path& bin, bool counting = false);
// One id per running server (its workers and ended processes left out).
std::vector<ProcessId> running_servers();
// Once every server is stopped: nothing of them is left behind (no zombie child).
void expect_no_server_left();
// Runs the program of `bin` named like the server with `arguments`, in `bin`; its exit code.
int run_in_bin(const std::filesystem::path& bin, const std::vector<std::string>& arguments);
// Makes `program` something this system refuses to run; the system's words for that,
// or empty where they vary.
std::string make_unrunnable(const std::filesystem::path& program);
// The system's words for a path through a plain file, or empty where they vary.
std::string not_a_folder_text();
// Where the system lets a test see it: the running server's output goes to `file` and
// it holds nothing else of the shell.
void expect_server_output_in(ProcessId server, const std::filesystem::path& file);
// A handle of the shell that a child could inherit, open while this lives.
class InheritableHandle {
 public:
  InheritableHandle();
  ~InheritableHandle();
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;

 private:
  std::intptr_t handle_;
};
// Starts, from a folder of `base`, a program of another name that listens on the port;
// the texts that may name it in the verdict (after "(").
std::vector<std::string> start_foreign_listener(const std::filesystem::path& base);
// Ends the programs that start_foreign_listener started.
void stop_foreign_listeners();

// ---- The fixture.

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    bin_ = base_ / "install" / "bin";
    std::filesystem::create_directories(bin_);
    env_.real_file_system = true;
    env_.program = base_ / "install" / program_file_name("molavestra-viza");
    env_.set("PROGRAMDATA", utf8_from_path(base_ / "pd"));
    // Holding the port lock, any server still around is stale (left by an earlier run).
    ASSERT_TRUE(supervision_processes().kill_all(kServerProgramName));
    ASSERT_FALSE(supervisor().is_process_running()) << "a server process is already running";
    ASSERT_FALSE(supervisor().port_ready()) << "port 5051 is already in use";
  }

  void TearDown() override {
    (void)supervision_processes().kill_all(kServerProgramName);
    stop_foreign_listeners();
  }

  void install_stand_in() { test::install_stand_in(base_ / "install"); }
  void install_quiet_server(bool counting = false) { test::install_quiet_server(bin_, counting); }

  ServerSupervisor supervisor() { return ServerSupervisor(layout_, supervision_processes(), lines_.sink()); }
  std::filesystem::path pd() const { return base_ / "pd" / "MolavestraViza"; }
  static std::string text(const std::filesystem::path& path) { return utf8_from_path(path); }
  // The four "env:" lines that the quiet server writes for a program-data folder `root`.
  static std::string env_lines(const std::filesystem::path& root) {
    return "env:MOLAVESTRA_LOG_DIR=" + text(root / "logs") +
           "\nenv:MOLAVESTRA_DOCUMENTS_DIR=" + text(root / "documents") +
           "\nenv:MOLAVESTRA_TMP_DIR=" + text(root / "tmp") + "\nenv:MOLAVESTRA_LOGO_DIR=" + text(root / "logo") + "\n";
  }
  // The single running server, once there is exactly one.
  ProcessId one_server() {
    std::vector<ProcessId> found;
    EXPECT_TRUE(eventually([&] { return (found = running_servers()).size() == 1; })) << found.size();
    return found.empty() ? 0 : found.front();
  }

  TempDir tmp_;
  std::filesystem::path base_;
  std::filesystem::path bin_;
  FakeLayoutEnvironment env_;
  InstallLayout layout_{env_};
  Lines lines_;
};

}  // namespace molavestra::test
