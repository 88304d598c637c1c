// Server supervision on Windows against real processes: the frankenphp.exe stand-in
// (serving 127.0.0.1:5051, or never listening with a "quiet" Caddyfile) in a temporary
// installation and program-data root, listed through a Toolhelp32 tasklist (Wine's own
// lists nothing) and stopped by the system's taskkill. Every frankenphp.exe is killed
// at the end of each test.
#include "server/server_supervisor.h"

#include "console_text.h"
#include "fake_layout_environment.h"
#include "platform/utf8_path.h"
#include "platform/win32/win32_process_control.h"
#include "runtime/task_runtime.h"
#include "supervision_support.h"
#include "temp_dir.h"
#include "test_programs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::Lines;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file;
using test::write_file;

const std::wstring kServer = L"frankenphp.exe";

std::string text(const fs::path& path) { return utf8_from_path(path); }

class SupervisionWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    bin_ = base_ / "install" / "bin";
    fs::create_directories(bin_);
    env_.real_file_system = true;
    env_.program = base_ / "install" / "molavestra-viza.exe";
    env_.set("PROGRAMDATA", text(base_ / "pd"));
    // Holding the port lock, any server still around is stale (left by an earlier run).
    ASSERT_TRUE(processes_->kill_all("frankenphp.exe"));
    ASSERT_FALSE(supervisor().is_process_running()) << "a frankenphp.exe is already running";
    ASSERT_FALSE(supervisor().port_ready()) << "port 5051 is already in use";
  }

  void TearDown() override {
    (void)processes_->kill_all("frankenphp.exe");
    (void)processes_->kill_all("mv-listener.exe");
  }

  void install_stand_in(const char* caddyfile = "# serves\n") {
    fs::copy_file(test::server_stand_in(), bin_ / kServer, fs::copy_options::overwrite_existing);
    write_file(bin_ / "Caddyfile", caddyfile);
    write_file(base_ / "install" / "htdocs" / "login.php", "<?php echo 'login';\n");
  }
  void install_quiet_server() { install_stand_in("quiet\n"); }

  ServerSupervisor supervisor() { return ServerSupervisor(layout_, *processes_, lines_.sink()); }
  fs::path pd() const { return base_ / "pd" / "MolavestraViza"; }

  test::TempDir tmp_;
  fs::path base_;
  fs::path bin_;
  test::FakeLayoutEnvironment env_;
  InstallLayout layout_{env_};
  std::unique_ptr<ProcessControl> processes_ =
      win32::make_process_control({test::fake_tasklist(), test::system_taskkill()});
  Lines lines_;
};

TEST_F(SupervisionWin32, StandInStartsServesWithTheFoldersAndStopFreesThePort) {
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
  EXPECT_TRUE(test::process_ids(kServer).empty());
  EXPECT_TRUE(eventually([&] { return !sup.port_ready(); })) << "killing every frankenphp.exe frees the port";
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(SupervisionWin32, ServerGetsWorkingFolderArgumentsEnvironmentAndOneSharedLog) {
  install_quiet_server();
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  const fs::path log_path = pd() / "logs" / "frankenphp.log";
  std::string log;
  ASSERT_TRUE(eventually([&] { return (log = read_file(log_path)).find("on-stderr") != std::string::npos; })) << log;
  EXPECT_EQ(log, "cwd=" + text(bin_) + "\nargs=run -c Caddyfile\nstdin=null\nenv:MOLAVESTRA_LOG_DIR=" +
                     text(pd() / "logs") + "\nenv:MOLAVESTRA_DOCUMENTS_DIR=" + text(pd() / "documents") +
                     "\nenv:MOLAVESTRA_TMP_DIR=" + text(pd() / "tmp") +
                     "\nenv:MOLAVESTRA_LOGO_DIR=" + text(pd() / "logo") + "\non-stderr\n");

  // A process of that name that never listens is running but not ready.
  EXPECT_TRUE(sup.is_process_running());
  EXPECT_FALSE(sup.wait_until_ready(1s));
}

TEST_F(SupervisionWin32, RelativeBinFolderAndProgramDataRootStartTheServerOnTheShellsFolders) {
  // "MOLAVESTRA_BIN_DIR" relative and "PROGRAMDATA" empty: both are resolved against the
  // shell's current folder, and the server (which runs in the bin folder) is told the
  // folders that the shell made there.
  install_quiet_server();
  env_.set("MOLAVESTRA_BIN_DIR", "install\\bin");
  env_.set("PROGRAMDATA", "");
  env_.program = base_ / "elsewhere" / "molavestra-viza.exe";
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
  EXPECT_NE(log.find("env:MOLAVESTRA_LOG_DIR=" + text(root / "logs") + "\nenv:MOLAVESTRA_DOCUMENTS_DIR=" +
                     text(root / "documents") + "\nenv:MOLAVESTRA_TMP_DIR=" + text(root / "tmp") +
                     "\nenv:MOLAVESTRA_LOGO_DIR=" + text(root / "logo") + "\n"),
            std::string::npos)
      << log;
}

TEST_F(SupervisionWin32, StartRefusesADataRootWhereNothingCanBeCreated) {
  install_quiet_server();
  write_file(base_ / "blocker", "not a folder\n");
  env_.set("PROGRAMDATA", text(base_ / "blocker"));
  auto started = supervisor().start();
  ASSERT_FALSE(started);
  const std::string root = text(base_ / "blocker" / "MolavestraViza");
  EXPECT_TRUE(started.error().starts_with("Impossible d'ecrire dans le dossier de donnees " + root + " : "))
      << started.error();
  EXPECT_TRUE(started.error().ends_with(". Verifiez les droits.")) << started.error();
  EXPECT_TRUE(test::process_ids(kServer).empty()) << "no server without its folders";
}

TEST_F(SupervisionWin32, StandInRefusesWhatItDoesNotUnderstand) {
  install_stand_in();
  const struct {
    std::vector<std::string> arguments;
    unsigned long status;
  } cases[] = {
      {{}, 2},
      {{"run"}, 2},
      {{"run", "-c"}, 2},
      {{"serve", "-c", "Caddyfile"}, 2},
      {{"run", "-c", "Caddyfile", "--watch"}, 2},
      {{"run", "-c", "no-such-file"}, 1},
  };
  const fs::path shell_folder = fs::current_path();
  fs::current_path(bin_);
  for (const auto& c : cases) {
    auto ran = win32::run_tool(bin_ / kServer, c.arguments);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, c.status) << c.arguments.size();
  }
  fs::current_path(shell_folder);
  EXPECT_FALSE(supervisor().port_ready());
}

TEST_F(SupervisionWin32, StaleServerIsKilledBeforeANewStart) {
  install_quiet_server();
  // The log cannot be opened (a folder has its name): the server starts anyway.
  fs::create_directories(pd() / "logs" / "frankenphp.log");
  auto sup = supervisor();
  ASSERT_TRUE(sup.start());
  std::vector<DWORD> first;
  ASSERT_TRUE(eventually([&] { return (first = test::process_ids(kServer)).size() == 1; }));

  ASSERT_TRUE(sup.start());
  std::vector<DWORD> second;
  ASSERT_TRUE(eventually([&] {
    second = test::process_ids(kServer);
    return second.size() == 1 && second[0] != first[0];
  })) << second.size();

  ASSERT_TRUE(sup.stop());
  EXPECT_TRUE(sup.stop()) << "stopping when nothing runs succeeds";
  EXPECT_TRUE(test::process_ids(kServer).empty());
}

TEST_F(SupervisionWin32, StartFailuresAndTheirMessages) {
  auto sup = supervisor();
  std::atomic<int> ready{0};

  env_.program = base_ / "elsewhere" / "molavestra-viza.exe";
  fs::create_directories(base_ / "elsewhere");
  EXPECT_EQ(sup.start().error(), "frankenphp.exe introuvable. Re-installer MolavestraViza.");
  env_.program = base_ / "install" / "molavestra-viza.exe";

  fs::copy_file(test::server_stand_in(), bin_ / kServer);
  const std::string no_caddyfile = "Caddyfile introuvable : " + text(bin_ / "Caddyfile");
  EXPECT_EQ(sup.start().error(), no_caddyfile);
  sup.startup_server_task([&] { ++ready; });
  EXPECT_FALSE(fs::exists(base_ / "pd")) << "nothing created before the checks pass";
  EXPECT_EQ(lines_.all(), std::vector<std::string>{"[frankenphp] demarrage echoue : " + no_caddyfile});
  EXPECT_EQ(ready.load(), 0);

  // A file that is no program: the system refuses it, with its own text.
  write_file(bin_ / "Caddyfile", "# fixture\n");
  fs::remove(bin_ / kServer);
  write_file(bin_ / kServer, "not a program");
  auto refused = sup.start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Echec demarrage FrankenPHP : ")) << refused.error();
  EXPECT_GT(refused.error().size(), std::string("Echec demarrage FrankenPHP : ").size());
  EXPECT_TRUE(fs::is_directory(pd() / "tmp")) << "a failed start keeps what it created";
}

TEST_F(SupervisionWin32, StopFailureTexts) {
  auto refusing = win32::make_process_control({test::fake_tasklist(), test::fake_taskkill()});
  const ServerSupervisor sup(layout_, *refusing, lines_.sink());
  const struct {
    const wchar_t* exit_code;
    const wchar_t* errors;
    std::optional<std::string> message;
  } cases[] = {
      {L"1", L"  ERREUR : Acc\u00E8s refus\u00E9.\r\n", "ERREUR : Acc\xC3\xA8s refus\xC3\xA9."},
      {L"1", L" \r\n", "Arret echoue (code inconnu)."},
      {L"128", L"ERREUR : processus introuvable.\r\n", std::nullopt},
      {L"0", L"", std::nullopt},
  };
  for (const auto& c : cases) {
    ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_EXIT", c.exit_code);
    ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_ERRORS", c.errors);
    auto stopped = sup.stop();
    if (c.message) {
      ASSERT_FALSE(stopped) << test::utf8_from_wide(c.errors);
      EXPECT_EQ(stopped.error(), *c.message);
    } else {
      EXPECT_TRUE(stopped) << stopped.error();
    }
  }
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_EXIT", nullptr);
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_ERRORS", nullptr);

  auto missing = win32::make_process_control({test::fake_tasklist(), base_ / "no-taskkill.exe"});
  auto stopped = ServerSupervisor(layout_, *missing, lines_.sink()).stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Impossible d'executer taskkill : ")) << stopped.error();
}

TEST_F(SupervisionWin32, ListenerThatIsNotOurServerIsNeverReadyAndNeverHandedTheWindow) {
  // The same program under another image, outside our bin folder: not our server.
  // Nothing is started that could not listen, the window is not sent there, and a
  // stop is no success while it holds the port.
  const fs::path listener = base_ / "listener";
  fs::create_directories(listener);
  fs::copy_file(test::server_stand_in(), listener / "mv-listener.exe");
  write_file(listener / "Caddyfile", "# serves\n");
  SpawnRequest request;
  request.program = listener / "mv-listener.exe";
  request.arguments = {"run", "-c", "Caddyfile"};
  request.working_dir = listener;
  ASSERT_TRUE(processes_->spawn_detached(request));
  install_quiet_server();

  auto sup = supervisor();
  PortVerdict verdict;
  ASSERT_TRUE(eventually([&] {
    verdict = sup.probe_port();
    return verdict.holder == PortHolder::foreign;
  }));
  const auto listener_pids = test::process_ids(L"mv-listener.exe");
  ASSERT_EQ(listener_pids.size(), 1u);
  // Windows names the listener's process; Wine names none, and then it is another
  // account's, as far as the shell can tell.
  const std::string named = "mv-listener.exe, pid " + std::to_string(listener_pids.front());
  EXPECT_TRUE(verdict.problem.starts_with("Le port 5051 est occupe par un autre programme (" + named + ") : ") ||
              verdict.problem.starts_with("Le port 5051 est occupe par un autre programme (programme d'un autre "
                                          "compte) : "))
      << verdict.problem;
  EXPECT_FALSE(sup.port_ready());
  EXPECT_FALSE(sup.wait_until_ready(1s));

  std::atomic<int> ready{0};
  sup.startup_server_task([&] { ++ready; });
  EXPECT_EQ(ready.load(), 0);
  EXPECT_EQ(lines_.all(), std::vector<std::string>{"[frankenphp] demarrage echoue : " + verdict.problem});
  EXPECT_TRUE(test::process_ids(kServer).empty()) << "nothing was started";
  EXPECT_EQ(sup.stop().error(), verdict.problem);
  EXPECT_EQ(test::process_ids(L"mv-listener.exe"), listener_pids) << "and the listener left alone";

  // Our own server from our bin folder is ours.
  ASSERT_TRUE(processes_->kill_all("mv-listener.exe"));
  install_stand_in();
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(sup.wait_until_ready(15s));
  EXPECT_EQ(sup.probe_port(), (PortVerdict{PortHolder::ours, {}}));
}

TEST_F(SupervisionWin32, RestartBringsTheServerUpOrTimesOut) {
  install_stand_in();
  auto sup = supervisor();
  ASSERT_TRUE(sup.restart());
  EXPECT_EQ(http_get("/login.php"), "login");
  ASSERT_TRUE(sup.restart()) << "restart of a running server";
  EXPECT_EQ(test::process_ids(kServer).size(), 1u);
  EXPECT_EQ(http_get("/login.php"), "login");

  write_file(bin_ / "Caddyfile", "quiet\n");  // the program itself is in use
  EXPECT_EQ(sup.restart().error(), "Le serveur n'a pas redemarre dans les temps.");
}

TEST_F(SupervisionWin32, ConcurrentStartupTaskAndStartIfNeededStartOneServer) {
  install_stand_in();
  TaskRuntime runtime(4, 1);
  std::atomic<int> ready{0};
  const ServerSupervisor sup = supervisor();
  std::promise<EtatInitialisation> state;
  runtime.spawn([&] { sup.startup_server_task([&] { ++ready; }); });
  runtime.spawn([&] {
    state.set_value(sup.start_if_needed([&] {
      EtatInitialisation s;
      s.frankenphp_actif = sup.port_ready();
      return s;
    }));
  });
  runtime.join();

  EXPECT_TRUE(state.get_future().get().frankenphp_actif);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(test::process_ids(kServer).size(), 1u);
  EXPECT_EQ(http_get("/login.php"), "login");
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(SupervisionWin32, InitialiserBehindAStartUnderWayTakesItsOutcomeAndStartsNothing) {
  // At launch the startup task starts a server that never listens and waits 15 s;
  // `initialiser` arrives meanwhile. It waits for that start and takes its outcome: one
  // server, one wait, no second start that would kill the first and wait again.
  install_stand_in("quiet count\n");
  const ServerSupervisor sup = supervisor();
  std::atomic<int> ready{0};
  std::thread task([&] { sup.startup_server_task([&] { ++ready; }); });
  std::vector<DWORD> first;
  ASSERT_TRUE(eventually([&] { return (first = test::process_ids(kServer)).size() == 1; }, 20s));

  int collected = 0;
  const auto state = sup.start_if_needed([&] {
    ++collected;
    EtatInitialisation s;
    s.frankenphp_actif = sup.port_ready();
    return s;
  });
  task.join();

  EXPECT_FALSE(state.frankenphp_actif);
  EXPECT_EQ(collected, 2) << "gathered again after the wait";
  EXPECT_EQ(read_file(bin_ / "starts"), "started\n") << "nothing started behind the startup task";
  EXPECT_EQ(test::process_ids(kServer), first) << "the first server was not replaced";
  EXPECT_EQ(ready.load(), 0);
  EXPECT_TRUE(lines_.all().empty());
}

}  // namespace
}  // namespace molavestra
