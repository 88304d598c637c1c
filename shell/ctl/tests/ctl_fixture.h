#pragma once
// molavestra-ctl as support staff run it, the same scenarios on every system: a real
// process, the real install layout from PROGRAMDATA, a stand-in server on
// 127.0.0.1:5051. What differs between the systems (where the program and the server
// lie, how ctl is started, how server processes are listed, what else may hold the
// port) is the CtlMachine, written once per system in posix/ and win32/.

#include "eventually.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace molavestra::test {

using json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;
// Variables of ctl's environment replaced, or removed (nullopt), for one run.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
using ProcessId = std::uint64_t;

struct CtlRun {
  int status = -1;
  std::string out, err;  // as written, line ends as "\n"
  json value() const { return json::parse(out, nullptr, false); }
};

// The installation that ctl runs in, and the machine around it.
class CtlMachine {
 public:
  explicit CtlMachine(const std::filesystem::path& tmp);
  ~CtlMachine();
  CtlMachine(const CtlMachine&) = delete;
  CtlMachine& operator=(const CtlMachine&) = delete;

  // The program-data root ("…/MolavestraViza") and the bin folder ctl finds.
  std::filesystem::path root() const;
  std::filesystem::path bin() const;
  CtlRun ctl(const std::vector<std::string>& args, const EnvChanges& more = {});
  // A working database in the data folder, one of the practice's.
  void install_database();
  // From now on ctl finds no bin folder.
  void lose_the_installation();
  // One id per running server process (not its workers).
  std::vector<ProcessId> servers() const;
  static bool port_open();
  // A process named like the server, outside the bin folder, that never listens.
  void start_silent_server();
  // Starts a program of another name listening on the port; how the report names it
  // (the text in the brackets of its message), each way this system may name it.
  std::vector<std::string> start_foreign_listener();
  void stop_foreign_listener();
  // Windows only (it tells the server apart by its path): the server's own program,
  // serving, started from a folder outside the bin folder.
  void start_server_elsewhere();

  // The lines of a complete report; the last is the server process, the one before it
  // the port.
  static const std::size_t kReportLines;
  // A line of the server log written by the stand-in while it serves.
  static const char* const kServingLogLine;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start from a machine without a server; anything else on the port spoils the cases.
    ASSERT_EQ(ctl({"arreter_serveur"}).status, 0);
    ASSERT_TRUE(eventually([] { return !CtlMachine::port_open(); })) << "port 5051 is held by another program";
  }
  void TearDown() override {
    // Every server process that these cases started goes with them.
    machine.ctl({"arreter_serveur"});
  }

  CtlRun ctl(const std::vector<std::string>& args, const EnvChanges& more = {}) { return machine.ctl(args, more); }
  json diagnostic() {
    const CtlRun r = ctl({"diagnostic_complet"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.value();
  }
  void install_database() { machine.install_database(); }
  static bool port_open() { return CtlMachine::port_open(); }

  TempDir tmp;
  CtlMachine machine{tmp.path()};
  std::filesystem::path root = machine.root();
};

inline Texts keys_of(const json& j) {
  Texts k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

}  // namespace molavestra::test
