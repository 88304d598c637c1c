// What the supervisor makes of the platform's answers, with a scripted platform:
// the messages of a stop, and a process list that cannot be read.
#include "server/server_supervisor.h"

#include "fake_layout_environment.h"
#include "platform/process_control.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

class ScriptedProcesses final : public ProcessControl {
 public:
  std::expected<bool, std::string> listing = false;
  std::expected<void, KillFailure> kill = {};
  std::vector<std::string> names;
  int spawns = 0;

  std::expected<bool, std::string> is_running(std::string_view name) override {
    names.emplace_back(name);
    return listing;
  }
  std::expected<void, KillFailure> kill_all(std::string_view name) override {
    names.emplace_back(name);
    return kill;
  }
  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path&) override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<void, std::string> spawn_detached(const SpawnRequest&) override {
    ++spawns;
    return std::unexpected(std::string("unused"));
  }
};

TEST(SupervisorRules, StopMessages) {
  struct Case {
    std::expected<void, KillFailure> kill;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {std::unexpected(KillFailure{true, "Permission denied"}), "Impossible d'executer kill : Permission denied"},
      {std::unexpected(KillFailure{false, "  Operation not permitted\r\n"}), "Operation not permitted"},
      {std::unexpected(KillFailure{false, " \n\t"}), "Arret echoue (code inconnu)."},
  };
  testing::FakeLayoutEnvironment env;
  InstallLayout layout(env);
  for (const auto& c : cases) {
    ScriptedProcesses processes;
    processes.kill = c.kill;
    auto stopped = ServerSupervisor(layout, processes).stop();
    if (c.message) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), *c.message);
    } else {
      EXPECT_TRUE(stopped);
    }
    EXPECT_EQ(processes.names, std::vector<std::string>{"frankenphp"});
  }
}

TEST(SupervisorRules, RefusedStopEndsARestartBeforeAnyStart) {
  testing::FakeLayoutEnvironment env;
  env.present = {"/inst/bin/frankenphp", "/inst/bin/Caddyfile"};
  env.program = std::filesystem::path("/inst/viza");
  InstallLayout layout(env);
  ScriptedProcesses processes;
  processes.kill = std::unexpected(KillFailure{false, "Operation not permitted"});
  EXPECT_EQ(ServerSupervisor(layout, processes).restart().error(), "Operation not permitted");
  EXPECT_EQ(processes.spawns, 0);
}

TEST(SupervisorRules, UnreadableProcessListMeansNoServer) {
  testing::FakeLayoutEnvironment env;
  InstallLayout layout(env);
  ScriptedProcesses processes;
  processes.listing = std::unexpected(std::string("No such file or directory"));
  EXPECT_FALSE(ServerSupervisor(layout, processes).is_process_running());
  processes.listing = true;
  EXPECT_TRUE(ServerSupervisor(layout, processes).is_process_running());
}

}  // namespace
}  // namespace molavestra
