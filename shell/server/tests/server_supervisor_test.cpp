// Server supervision against real processes, the same scenarios on every system: the
// serving stand-in (127.0.0.1:5051) and a server that never listens, in a temporary
// installation and program-data root. Every process named like the server is killed at
// the end of each test.
#include "server/server_supervisor.h"

#include "runtime/task_runtime.h"
#include "server/testing/recording_server_clock.h"
#include "supervision_fixture.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::http_get;
using test::read_file;
using test::ReadyCalls;
using test::state_with;
using test::Supervision;
using test::write_file;

TEST_F(Supervision, StandInStartsServesWithTheFoldersAndStopFreesThePort) {
  install_stand_in();
  const fs::path logos = base_ / "install" / "htdocs" / "logo";
  write_file(logos / "a.png", "new a");
  write_file(logos / "b.png", "new b");
  write_file(logos / "sub" / "c.png", "nested");
  write_file(pd() / "logo" / "a.png", "practice's own a");
  write_file(pd() / "logs" / "frankenphp.log", "output of an earlier run\n");

  auto sup = supervisor();
  auto started = sup.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(sup.wait_until_ready(15s));
  EXPECT_TRUE(sup.is_process_running());

  EXPECT_EQ(http_get("/login.php"), "login");
  EXPECT_EQ(http_get("/env.php"),
            "MOLAVESTRA_LOG_DIR=" + text(pd() / "logs") + "\nMOLAVESTRA_DOCUMENTS_DIR=" + text(pd() / "documents") +
                "\nMOLAVESTRA_TMP_DIR=" + text(pd() / "tmp") + "\nMOLAVESTRA_LOGO_DIR=" + text(pd() / "logo") + "\n");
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
  EXPECT_TRUE(test::running_servers().empty());
  EXPECT_TRUE(eventually([&] { return !sup.port_ready(); })) << "killing every server process frees the port";
  test::expect_no_server_left();
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, ServerGetsWorkingFolderArgumentsEnvironmentAndOneSharedLog) {
  install_quiet_server();
  auto sup = supervisor();
  {
    const test::InheritableHandle shells_own;  // must not reach the server
    ASSERT_TRUE(sup.start());
  }
  const fs::path log_path = pd() / "logs" / "frankenphp.log";
  std::string log;
  ASSERT_TRUE(eventually([&] { return (log = read_file(log_path)).find("on-stderr") != std::string::npos; })) << log;
  // Standard output and error in the one log, in the order written; the four variables
  // in order, after the environment the server inherits.
  EXPECT_EQ(log, "cwd=" + text(bin_) + "\nargs=run -c Caddyfile\nstdin=null\n" + env_lines(pd()) + "on-stderr\n");
  test::expect_server_output_in(one_server(), log_path);

  // A process of that name that never listens is running but not ready.
  EXPECT_TRUE(sup.is_process_running());
  EXPECT_FALSE(sup.wait_until_ready(1s));
}

TEST_F(Supervision, RelativeBinFolderAndProgramDataRootStartTheServerOnTheShellsFolders) {
  // "MOLAVESTRA_BIN_DIR" relative and "PROGRAMDATA" empty: both are resolved against the
  // shell's current folder, and the server (which runs in the bin folder) is told the
  // folders that the shell made there.
  install_quiet_server();
  env_.set("MOLAVESTRA_BIN_DIR", text(fs::path("install") / "bin"));
  env_.set("PROGRAMDATA", "");
  env_.program = base_ / "elsewhere" / test::program_file_name("molavestra-viza");
  const fs::path shell_folder = fs::current_path();
  fs::current_path(base_);
  auto started = supervisor().start();
  fs::current_path(shell_folder);
  ASSERT_TRUE(started) << started.error();

  const fs::path root = base_ / "MolavestraViza";
  std::string log;
  ASSERT_TRUE(eventually([&] {
    return (log = read_file(root / "logs" / "frankenphp.log")).find("on-stderr") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("cwd=" + text(bin_) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(env_lines(root)), std::string::npos) << log;
  for (const char* folder : {"logs", "documents/facture", "tmp", "logo"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
}

TEST_F(Supervision, StaleServerIsKilledBeforeANewStartAndNoZombieRemains) {
  install_quiet_server();
  // The log cannot be opened (a folder has its name): the server starts anyway, its
  // output discarded.
  fs::create_directories(pd() / "logs" / "frankenphp.log");
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  const test::ProcessId first = one_server();

  ASSERT_TRUE(sup.start());
  std::vector<test::ProcessId> second;
  ASSERT_TRUE(eventually([&] {
    second = test::running_servers();
    return second.size() == 1 && second[0] != first;
  })) << second.size();
  test::expect_server_output_in(second[0], {});

  ASSERT_TRUE(sup.stop());
  EXPECT_TRUE(sup.stop()) << "stopping when nothing runs succeeds";
  EXPECT_TRUE(test::running_servers().empty());
  test::expect_no_server_left();
}

TEST_F(Supervision, StartFailuresAndTheirMessages) {
  auto sup = supervisor();
  ReadyCalls ready;

  // No bin folder anywhere above the program.
  env_.program = base_ / "elsewhere" / test::program_file_name("molavestra-viza");
  fs::create_directories(base_ / "elsewhere");
  EXPECT_EQ(sup.start().error(), std::string(kServerProgramName) + " introuvable. Re-installer MolavestraViza.");
  env_.program = base_ / "install" / test::program_file_name("molavestra-viza");

  // The program without its Caddyfile: refused before any folder is made.
  install_quiet_server();
  fs::remove(bin_ / "Caddyfile");
  const std::string no_caddyfile = "Caddyfile introuvable : " + text(bin_ / "Caddyfile");
  EXPECT_EQ(sup.start().error(), no_caddyfile);
  sup.startup_server_task(ready.callback());
  EXPECT_FALSE(fs::exists(base_ / "pd")) << "nothing created before the checks pass";
  const std::string failed = "[frankenphp] demarrage echoue : " + no_caddyfile;
  EXPECT_EQ(lines_.all(), std::vector<std::string>{failed});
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
  EXPECT_EQ(lines_.all(), (std::vector<std::string>{failed, failed}));

  // A program that the system refuses to run: its own words follow.
  write_file(bin_ / "Caddyfile", "# fixture\n");
  const std::string system_text = test::make_unrunnable(bin_ / kServerProgramName);
  auto refused = sup.start();
  ASSERT_FALSE(refused);
  const std::string prefix = "Echec demarrage FrankenPHP : ";
  EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();
  EXPECT_GT(refused.error().size(), prefix.size());
  if (!system_text.empty()) {
    EXPECT_EQ(refused.error(), prefix + system_text);
  }
  EXPECT_TRUE(fs::is_directory(pd() / "tmp")) << "a failed start keeps what it created";
}

TEST_F(Supervision, StartRefusesADataRootThatThisUserCannotWrite) {
  // Under a plain file nothing can be created, even by an administrator: the same
  // refusal as a user without the right to write the machine's data root.
  install_quiet_server();
  write_file(base_ / "blocker", "not a folder\n");
  env_.set("PROGRAMDATA", text(base_ / "blocker"));
  const std::string root = text(base_ / "blocker" / "MolavestraViza");
  auto started = supervisor().start();
  ASSERT_FALSE(started);
  const std::string prefix = "Impossible d'ecrire dans le dossier de donnees " + root + " : ";
  EXPECT_TRUE(started.error().starts_with(prefix)) << started.error();
  EXPECT_TRUE(started.error().ends_with(". Verifiez les droits.")) << started.error();
  if (const std::string words = test::not_a_folder_text(); !words.empty()) {
    EXPECT_EQ(started.error(), prefix + words + ". Verifiez les droits.");
  }
  EXPECT_FALSE(supervisor().is_process_running()) << "no server without its folders";
  EXPECT_TRUE(test::running_servers().empty());

  // A writable root starts as before and leaves no probe behind.
  env_.set("PROGRAMDATA", text(base_ / "pd"));
  ASSERT_TRUE(supervisor().start());
  EXPECT_FALSE(fs::exists(pd() / "logs" / ".molavestra_start_probe"));
}

TEST_F(Supervision, ListenerThatIsNotOurServerIsNeverReadyAndNeverHandedTheWindow) {
  // Any program may listen on the port first. It is not this installation's server:
  // the flows start nothing that could not listen, hand nothing over, and a stop is no
  // success while it holds the port.
  const std::vector<std::string> names = test::start_foreign_listener(base_);
  install_quiet_server();
  auto sup = supervisor();
  PortVerdict verdict;
  ASSERT_TRUE(eventually([&] {
    verdict = sup.probe_port();
    return verdict.holder == PortHolder::foreign;
  }));
  // Named as this system can name it; "autre compte" only when it cannot tell more.
  const auto named = std::ranges::find_if(names, [&](const std::string& name) {
    return verdict.problem.starts_with("Le port 5051 est occupe par un autre programme (" + name);
  });
  ASSERT_NE(named, names.end()) << verdict.problem;
  if (named->find("autre compte") == std::string::npos) {
    EXPECT_EQ(verdict.problem.find(", autre compte)"), std::string::npos) << verdict.problem;
  }
  EXPECT_FALSE(sup.port_ready());
  EXPECT_FALSE(sup.wait_until_ready(1s));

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
  EXPECT_TRUE(test::running_servers().empty());

  EXPECT_EQ(sup.stop().error(), verdict.problem);
  EXPECT_EQ(sup.restart().error(), verdict.problem);
  EXPECT_EQ(sup.probe_port().holder, PortHolder::foreign) << "a program of another name is left alone";
  test::stop_foreign_listeners();
  EXPECT_TRUE(eventually([&] { return sup.probe_port() == PortVerdict{}; }));
  EXPECT_TRUE(sup.stop()) << "once it is gone";
}

TEST_F(Supervision, TheServersOwnListenerIsReadyWithItsWorkers) {
  install_stand_in();
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(sup.wait_until_ready(15s));
  EXPECT_EQ(sup.probe_port(), (PortVerdict{PortHolder::ours, {}}));
  ASSERT_TRUE(sup.stop());
  EXPECT_TRUE(eventually([&] { return sup.probe_port() == PortVerdict{}; }));
}

TEST_F(Supervision, WatchOfThePortEndsWhenItOpens) {
  // The system clock's watch with a real listener that opens a moment after the watch
  // began: it ends then, not at the end of its length.
  const ServerClock& clock = system_server_clock();
  ASSERT_FALSE(clock.connects_within(800ms)) << "the port is free";
  EXPECT_FALSE(clock.pause_until_port_opens(50ms)) << "closed all along";

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::promise<void> listening;
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(SERVER_HOST), SERVER_PORT);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));  // the earlier tests' connections linger
    acceptor.bind(endpoint);
    acceptor.listen();
    listening.set_value();
  });
  const bool opened = clock.pause_until_port_opens(30s);
  opener.join();
  EXPECT_TRUE(opened) << "a watch that ran its whole length";
  listening.get_future().get();
  acceptor.close();
}

TEST_F(Supervision, StandInRefusesWhatItDoesNotUnderstand) {
  install_stand_in();
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 2},
      {{"run"}, 2},
      {{"run", "-c"}, 2},
      {{"serve", "-c", "Caddyfile"}, 2},
      {{"run", "-c", "Caddyfile", "--watch"}, 2},
      {{"run", "--config"}, 2},
      {{"run", "-c", "no-such-file"}, 1},
  };
  for (const auto& [arguments, status] : cases) {
    std::string joined;
    for (const auto& a : arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(test::run_in_bin(bin_, arguments), status);
  }
  EXPECT_FALSE(supervisor().port_ready());
}

TEST_F(Supervision, RestartFromNothingBringsTheServerUp) {
  install_stand_in();
  auto sup = supervisor();
  ASSERT_TRUE(sup.restart());
  EXPECT_EQ(http_get("/login.php"), "login");
  const auto first = test::running_servers();
  ASSERT_TRUE(sup.restart()) << "restart of a running server";
  const auto second = test::running_servers();
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(second, first) << "a new server";
  EXPECT_EQ(http_get("/login.php"), "login");
}

TEST_F(Supervision, RestartOfAServerThatNeverListensTimesOut) {
  // The restart's pauses and probes by a clock that does not wait them: the server
  // really starts, and never answers.
  install_quiet_server();
  const test::RecordingServerClock clock;
  const ServerSupervisor sup(layout_, test::supervision_processes(), lines_.sink(), clock);
  EXPECT_EQ(sup.restart().error(), "Le serveur n'a pas redemarre dans les temps.");
  EXPECT_NE(one_server(), 0u) << "the server runs, silent";
  EXPECT_GE(clock.elapsed(), 1s + 20 * 300ms) << "a second, then 20 probes 300 ms apart";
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
  EXPECT_EQ(test::running_servers().size(), 1u);
  EXPECT_EQ(http_get("/login.php"), "login");
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, InitialiserBehindAStartUnderWayTakesItsOutcomeAndStartsNothing) {
  // At launch the startup task starts a server that never listens and waits 15 s;
  // `initialiser` arrives meanwhile. It waits for that start and takes its outcome: one
  // server, one wait, no second start that would kill the first and wait again.
  install_quiet_server(true);
  const fs::path starts = bin_ / "starts";
  const ServerSupervisor sup = supervisor();
  ReadyCalls ready;

  const auto began = std::chrono::steady_clock::now();
  std::thread task([&] { sup.startup_server_task(ready.callback()); });
  ASSERT_TRUE(eventually([&] { return read_file(starts) == "started\n"; }, 20s)) << "the startup task's start";
  const auto first = test::running_servers();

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
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(test::running_servers(), first) << "the first server was not replaced";
  EXPECT_LT(waited, 25s) << "one 15 s wait, not two";
  EXPECT_EQ(ready.count(), 0);
  EXPECT_TRUE(lines_.all().empty());

  // An explicit restart still stops that server and starts another.
  const test::RecordingServerClock clock;
  const ServerSupervisor restarting(layout_, test::supervision_processes(), lines_.sink(), clock);
  EXPECT_EQ(restarting.restart().error(), "Le serveur n'a pas redemarre dans les temps.");
  EXPECT_TRUE(eventually([&] { return read_file(starts) == "started\nstarted\n"; }));
}

TEST_F(Supervision, AStartThatFailedWhileInitialiserGatheredIsItsOutcome) {
  // The startup task's start fails (no Caddyfile yet) while `initialiser` gathers its
  // first record; the file appears just after. `initialiser` reports that failure and
  // starts nothing, as if it had waited for that start.
  install_quiet_server(true);
  const fs::path starts = bin_ / "starts";
  fs::remove(bin_ / "Caddyfile");
  const ServerSupervisor sup = supervisor();
  ReadyCalls ready;
  const std::string failure = "[frankenphp] demarrage echoue : Caddyfile introuvable : " + text(bin_ / "Caddyfile");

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
