// What the supervisor makes of the platform's answers, with a scripted platform:
// the messages of a stop, and a process list that cannot be read.
#include "server/server_supervisor.h"

#include "fake_layout_environment.h"
#include "fake_process_control.h"
#include "platform/kill_program.h"
#include "platform/process_control.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

using test::FakeProcessControl;

TEST(SupervisorRules, StopMessages) {
  struct Case {
    std::expected<void, KillFailure> kill;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {std::unexpected(KillFailure{true, "Permission denied"}),
       std::string("Impossible d'executer ") + kKillProgramName + " : Permission denied"},
      {std::unexpected(KillFailure{false, "  Operation not permitted\r\n"}), "Operation not permitted"},
      {std::unexpected(KillFailure{false, " \n\t"}), "Arret echoue (code inconnu)."},
  };
  test::FakeLayoutEnvironment env;
  InstallLayout layout(env);
  for (const auto& c : cases) {
    FakeProcessControl processes;
    processes.kill = c.kill;
    auto stopped = ServerSupervisor(layout, processes).stop();
    if (c.message) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), *c.message);
    } else {
      EXPECT_TRUE(stopped);
    }
    EXPECT_EQ(processes.calls(), std::vector<std::string>{"kill_all " + std::string(kServerProgramName)});
  }
}

TEST(SupervisorRules, RefusedStopEndsARestartBeforeAnyStart) {
  test::FakeLayoutEnvironment env;
  env.present = {std::filesystem::path("/inst/bin") / kServerProgramName, "/inst/bin/Caddyfile"};
  env.program = std::filesystem::path("/inst/viza");
  InstallLayout layout(env);
  FakeProcessControl processes;
  processes.kill = std::unexpected(KillFailure{false, "Operation not permitted"});
  EXPECT_EQ(ServerSupervisor(layout, processes).restart().error(), "Operation not permitted");
  EXPECT_EQ(processes.spawns(), 0);
}

TEST(SupervisorRules, UnreadableProcessListMeansNoServer) {
  test::FakeLayoutEnvironment env;
  InstallLayout layout(env);
  FakeProcessControl processes;
  processes.running = std::unexpected(std::string("No such file or directory"));
  EXPECT_FALSE(ServerSupervisor(layout, processes).is_process_running());
  processes.running = true;
  EXPECT_TRUE(ServerSupervisor(layout, processes).is_process_running());
}

}  // namespace
}  // namespace molavestra
