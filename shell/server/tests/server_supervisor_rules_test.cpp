// What the supervisor makes of the platform's answers, with a scripted platform:
// the messages of a stop, and a process list that cannot be read.
#include "server/server_supervisor.h"

#include "fake_layout_environment.h"
#include "fake_process_control.h"
#include "platform/kill_program.h"
#include "platform/process_control.h"
#include "server/port_owner.h"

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

TEST(SupervisorRules, WhoseListenerIsOnThePort) {
  using Listeners = std::vector<PortListener>;
  const ListenerHolder server{101, "frankenphp", true};
  const ListenerHolder worker{102, "frankenphp", true};
  const ListenerHolder other{200, "python3", false};
  const auto ours = [](std::vector<ListenerHolder> holders) { return PortListener{true, std::move(holders)}; };
  const auto theirs = [](std::vector<ListenerHolder> holders) { return PortListener{false, std::move(holders)}; };
  const std::string tail =
      ") : ce n'est pas le serveur de MolavestraViza, l'application ne lui est pas confiee. Fermez ce programme, ou "
      "faites-le fermer par l'administrateur du poste, puis cliquez sur 'Redemarrer le serveur'.";
  const auto occupied = [&](const std::string& who) {
    return PortVerdict{PortHolder::foreign, "Le port 5051 est occupe par un autre programme (" + who + tail};
  };
  struct Case {
    const char* name;
    std::expected<Listeners, std::string> listeners;
    PortVerdict verdict;
  };
  const Case cases[] = {
      {"nothing listens", Listeners{}, {}},
      {"the server alone", Listeners{ours({server})}, {PortHolder::ours, {}}},
      {"the server and its workers, IPv4 and IPv6",
       Listeners{ours({server, worker}), ours({server})},
       {PortHolder::ours, {}}},
      {"another program of this account", Listeners{ours({other})}, occupied("python3, pid 200")},
      {"the server's socket shared with another program", Listeners{ours({server, other})},
       occupied("python3, pid 200")},
      {"the server's name under another account", Listeners{theirs({server})},
       occupied("frankenphp, pid 101, autre compte")},
      {"another account's process that cannot be examined", Listeners{theirs({})},
       occupied("programme d'un autre compte")},
      {"this account's socket that nobody is seen holding", Listeners{ours({})}, occupied("programme inconnu")},
      {"a process without a readable name", Listeners{theirs({ListenerHolder{7, "", false}})},
       occupied("pid 7, autre compte")},
      {"ours on one address, another program on the other", Listeners{ours({server}), theirs({other})},
       occupied("python3, pid 200, autre compte")},
      {"a name chosen to pass for a message",
       Listeners{ours({ListenerHolder{9, "x'\"<b>\n\xC3\xA9" + std::string(80, 'n'), false}})},
       occupied("x?"
                "?<b>?"
                "??" +
                std::string(55, 'n') + "..., pid 9")},
      {"the table cannot be read",
       std::unexpected(std::string("Permission denied")),
       {PortHolder::foreign,
        "Impossible de verifier quel programme ecoute sur le port 5051 (Permission denied) : l'application ne lui "
        "est pas confiee."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_port_listeners(c.listeners, 5051), c.verdict);
  }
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
