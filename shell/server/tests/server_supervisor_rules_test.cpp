// What the supervisor makes of the platform's answers, with a scripted platform:
// the messages of a stop, and a process list that cannot be read.
#include "server/server_supervisor.h"

#include "fake_layout_environment.h"
#include "fake_process_control.h"
#include "platform/kill_program.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "server/port_owner.h"
#include "server/testing/recording_server_clock.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

namespace molavestra {
namespace {

using test::FakeProcessControl;
using test::RecordingServerClock;
using namespace std::chrono_literals;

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

// An installation with the server program and its Caddyfile, and a data root in a
// temporary folder: a start goes as far as the spawn.
struct InstalledServer {
  InstalledServer() {
    const std::filesystem::path bin = tmp.path() / "install" / "bin";
    env.present = {bin / kServerProgramName, bin / "Caddyfile"};
    env.program = tmp.path() / "install" / "viza";
    env.set("PROGRAMDATA", utf8_from_path(tmp.path() / "pd"));
  }
  test::TempDir tmp;
  test::FakeLayoutEnvironment env;
  InstallLayout layout{env};
};

// The time a clock's log says was spent from the entry that starts with `from` on: its
// pauses, its connection attempts and its watches of the port, none of which completes.
std::chrono::milliseconds time_spent_after(const std::vector<std::string>& calls, std::string_view from) {
  auto entry = std::ranges::find_if(calls, [&](const std::string& call) { return call.starts_with(from); });
  EXPECT_NE(entry, calls.end()) << from;
  std::chrono::milliseconds spent{0};
  for (; entry != calls.end(); ++entry) {
    for (std::string_view kind : {"pause ", "connect ", "watch "}) {
      if (!entry->starts_with(kind)) continue;
      long milliseconds = 0;
      std::from_chars(entry->data() + kind.size(), entry->data() + entry->size(), milliseconds);
      spent += std::chrono::milliseconds(milliseconds);
    }
  }
  return spent;
}

TEST(SupervisorRules, WaitsOfEachFlowForAServerThatNeverAnswers) {
  // A server that starts but never completes a connection: each flow waits as long as
  // it must and no longer, with the probe's limit and the pauses of its kind.
  const InstalledServer installed;
  const InstallLayout& layout = installed.layout;
  const std::string spawned = "spawn_detached ";
  struct Case {
    const char* name;
    std::function<void(const ServerSupervisor&)> run;
    std::chrono::milliseconds at_least, at_most;  // from the start on
    std::set<std::string> waits;                  // the pauses and probes after the start
  };
  const Case cases[] = {
      // The wait after a start lasts 15 s; it may run past by one probe.
      {"startup task",
       [](const ServerSupervisor& sup) { sup.startup_server_task([] { FAIL() << "not ready"; }); },
       15s,
       15s + 800ms + 200ms,
       {"connect 800ms", "watch 200ms"}},
      {"initialiser",
       [](const ServerSupervisor& sup) {
         EXPECT_FALSE(sup.start_if_needed([&] {
                           EtatInitialisation state;
                           state.frankenphp_actif = sup.port_ready();
                           return state;
                         })
                          .frankenphp_actif);
       },
       15s,
       15s + 800ms + 200ms,
       {"connect 800ms", "watch 200ms"}},
      // 20 probes 300 ms apart: at least 20 x 300 ms, at most 20 x (800 ms + 300 ms).
      {"restart",
       [](const ServerSupervisor& sup) {
         EXPECT_EQ(sup.restart().error(), "Le serveur n'a pas redemarre dans les temps.");
       },
       20 * 300ms,
       20 * (800ms + 300ms),
       {"connect 800ms", "pause 300ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    FakeProcessControl processes(calls);
    processes.spawn = {};
    const RecordingServerClock clock(RecordingServerClock::Connections::never_complete, calls);
    const ServerSupervisor sup(
        layout, processes, [](std::string_view line) { ADD_FAILURE() << line; }, clock);
    c.run(sup);
    ASSERT_EQ(processes.spawns(), 1);
    const auto start = std::ranges::find_if(calls, [&](const std::string& call) { return call.starts_with(spawned); });
    EXPECT_GE(time_spent_after(calls, spawned), c.at_least);
    EXPECT_LE(time_spent_after(calls, spawned), c.at_most);
    EXPECT_EQ(std::set<std::string>(std::next(start), calls.end()), c.waits);
    // Every connection attempt of the flow, before the start too, has the probe's limit.
    for (const std::string& call : calls) {
      if (call.starts_with("connect ")) {
        EXPECT_EQ(call, "connect 800ms");
      }
    }
  }
}

// A port that opens at a chosen moment of the clock's time, held by the listener the
// test chose. A closed port refuses at once; a watch ends the moment the port opens.
class PortOpeningClock final : public ServerClock {
 public:
  explicit PortOpeningClock(std::chrono::milliseconds opens_at) : opens_at_(opens_at) {}

  std::chrono::steady_clock::time_point now() const override { return start_ + elapsed_; }
  void pause(std::chrono::milliseconds length) const override {
    calls_.push_back("pause " + std::to_string(length.count()) + "ms");
    elapsed_ += length;
  }
  bool connects_within(std::chrono::milliseconds limit) const override {
    calls_.push_back("connect " + std::to_string(limit.count()) + "ms");
    return elapsed_ >= opens_at_;
  }
  bool pause_until_port_opens(std::chrono::milliseconds length) const override {
    calls_.push_back("watch " + std::to_string(length.count()) + "ms");
    if (elapsed_ + length < opens_at_) {
      elapsed_ += length;
      return false;
    }
    elapsed_ = std::max(elapsed_, opens_at_);
    return true;
  }

  std::chrono::milliseconds elapsed() const { return elapsed_; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  const std::chrono::milliseconds opens_at_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::chrono::milliseconds elapsed_{0};
  mutable std::vector<std::string> calls_;
};

TEST(SupervisorRules, WaitTakesTheServerTheMomentItsPortOpens) {
  // Full checks (a connection, then whose listener it is) stay 200 ms apart; between
  // them the port is watched, and the check that follows its opening comes at once.
  const ListenerHolder server{101, "frankenphp", true};
  const ListenerHolder other{200, "python3", false};
  using Calls = std::vector<std::string>;
  const std::string check = "connect 800ms";
  const std::string watch = "watch 200ms";
  const std::string pause = "pause 200ms";
  struct Case {
    const char* name;
    std::chrono::milliseconds opens_at;
    ListenerHolder holder;
    bool ready;
    std::chrono::milliseconds elapsed;
    Calls first_calls;  // the start of the clock's log
  };
  const Case cases[] = {
      {"ours, opening between two checks", 1030ms, server, true, 1030ms,
       Calls{check, watch, check, watch, check, watch, check, watch, check, watch, check, watch, check}},
      {"ours, open from the first check", 0ms, server, true, 0ms, Calls{check}},
      // Watching an open port would end every pause at once: plain pauses instead,
      // and the wait lasts its whole length.
      {"another program, open from the start", 0ms, other, false, 15s, Calls{check, pause, check, pause}},
      {"another program, opening later", 330ms, other, false, 15130ms,
       Calls{check, watch, check, watch, check, pause, check, pause}},
  };
  test::FakeLayoutEnvironment env;
  const InstallLayout layout(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessControl processes;
    processes.listeners = std::vector<PortListener>{PortListener{true, {c.holder}}};
    const PortOpeningClock clock(c.opens_at);
    const ServerSupervisor sup(
        layout, processes, [](std::string_view line) { ADD_FAILURE() << line; }, clock);
    EXPECT_EQ(sup.wait_until_ready(15s), c.ready);
    EXPECT_EQ(clock.elapsed(), c.elapsed);
    const Calls& calls = clock.calls();
    ASSERT_GE(calls.size(), c.first_calls.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(c.first_calls.size())), c.first_calls);
    if (c.ready) {
      EXPECT_EQ(calls.size(), c.first_calls.size()) << "ready at the first check after the opening";
    }
  }
}

TEST(SupervisorRules, RestartPausesASecondBetweenTheStopAndTheStart) {
  const InstalledServer installed;
  const InstallLayout& layout = installed.layout;
  std::vector<std::string> calls;
  FakeProcessControl processes(calls);
  const RecordingServerClock clock(RecordingServerClock::Connections::never_complete, calls);
  (void)ServerSupervisor(
      layout, processes, [](std::string_view) {}, clock)
      .restart();
  const std::string kill = "kill_all " + std::string(kServerProgramName);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{kill, "connect 800ms", "pause 1000ms"}));
}

}  // namespace
}  // namespace molavestra
