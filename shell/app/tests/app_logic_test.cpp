/*
 * Tests ShellApp against FakeWindowShell: setup order, close-to-hide, tray clicks and menu
 * entries, the restart and quit sequences, second launches and session ends, and download
 * handling. Harness stands in for ShellServices: each service records its name in `events` and
 * keeps any callback it receives, so a test can call `on_server_ready` or `quit_exit` itself.
 * Spawned tasks wait in a queue until `run_spawned`, which lets a test see what a handler does
 * before its worker runs and what happens after. FirstPageGate's timeout, open and cancel are
 * checked on their own, and a last test builds a workstation's ShellApp without the harness.
 */
#include "app/first_page_gate.h"
#include "app/shell_app.h"
#include "fake_window_shell.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::FakeWindowShell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 4 * 4 bytes: two by two pixels at four bytes each, the size kIcon's 2, 2 declares.
const std::uint8_t kPixels[4 * 4] = {};
// Passed as the default icon by every Harness unless a test gives std::nullopt; the Setup test
// compares the tray icon's pixel pointer with this one.
const webview::Icon kIcon{2, 2, kPixels};

// The program's services, recording what the logic asks of them. Spawned tasks wait
// in a queue until the test runs them, as a worker would later.
struct Harness {
  // The fake records each request as a text line in `calls` and can be told through `fail_at` to
  // refuse one of them.
  FakeWindowShell shell;
  // Compared whole with ElementsAre, so a test that checks only what follows one step clears it
  // first.
  std::vector<std::string> events;  // services' side, in order
  std::vector<std::string> lines;
  std::deque<std::function<void()>> spawned;
  std::vector<fs::path> opened;
  // std::less<> makes the lookup transparent, so `environment.find` accepts the string_view the
  // service gets without building a std::string.
  std::map<std::string, std::string, std::less<>> environment;
  // Read each time prepare_storage runs, so a test sets it before setup_shell to make the
  // preparation fail.
  std::expected<void, std::string> storage_result{};
  // Same for restart_server; read only when the spawned restart task runs, so it may be set after
  // setup.
  std::expected<void, std::string> restart_result{};
  // Kept instead of called: the test decides when the server answers.
  std::function<void()> on_server_ready;
  // The exit callback the logic hands to quit_with_backup; calling it shows where the exit code
  // goes.
  std::function<bool(int)> quit_exit;
  // Declared last because members are built in declaration order: the lambdas given to `app`
  // capture `this`, and `shell` must exist before ShellApp holds a reference to it.
  ShellApp app;

  // The icon defaults to kIcon; passing std::nullopt gives a ShellApp with no default icon.
  explicit Harness(std::optional<webview::Icon> icon = kIcon)
      : app(shell,
            ShellServices{
                .prepare_storage =
                    [this] {
                      events.push_back("prepare_storage");
                      return storage_result;
                    },
                .startup_server_task =
                    [this](std::function<void()> on_ready) {
                      events.push_back("startup_task");
                      on_server_ready = std::move(on_ready);
                    },
                .restart_server =
                    [this] {
                      events.push_back("restart");
                      return restart_result;
                    },
                .quit_with_backup =
                    [this](std::function<bool(int)> exit) {
                      events.push_back("quit");
                      quit_exit = std::move(exit);
                    },
                .spawn =
                    [this](std::function<void()> task) {
                      events.push_back("spawn");
                      spawned.push_back(std::move(task));
                    },
                .open_default = [this](const fs::path& p) { opened.push_back(p); },
                .environment = [this](std::string_view name) -> std::optional<std::string> {
                  auto it = environment.find(name);
                  if (it == environment.end()) return std::nullopt;
                  return it->second;
                },
                .lines = [this](std::string_view line) { lines.emplace_back(line); },
                .downloads_folder = {},
                .start_automatic_backups = [this] { events.push_back("automatic_backups"); },
            },
            icon) {}

  // Runs the queue in first-in order until it is empty, including tasks that a running task
  // spawns. Each task is moved out and popped before it runs, since a task that spawns pushes into
  // the same deque while it runs.
  void run_spawned() {
    while (!spawned.empty()) {
      auto task = std::move(spawned.front());
      spawned.pop_front();
      task();
    }
  }
};

// setup_shell makes the main window first, then one menu entry per table row, the menu, then the
// tray; storage is prepared before anything is spawned.
TEST(Setup, CreatesEverythingInOrderAndStartsTheServerTaskLast) {
  Harness h;
  ASSERT_TRUE(h.app.setup_shell());
  EXPECT_THAT(h.shell.calls,
              ElementsAre("create main index.html", "entry open_main", "entry restart_server", "entry open_diagnostic",
                          "entry separator", "entry quit", "menu", "tray molavestra-tray"));
  // The server task is only queued here; `startup_task` appears once the spawned work runs.
  EXPECT_THAT(h.events, ElementsAre("prepare_storage", "spawn"));
  EXPECT_THAT(h.lines, IsEmpty());

  // The menu holds the five entries in table order, with their labels.
  ASSERT_EQ(h.shell.menus.size(), 1u);
  // The menu refers to the fake's entries by index, so 0 to 4 means the five entries in the order
  // they were created.
  EXPECT_THAT(h.shell.menus[0], ElementsAre(0u, 1u, 2u, 3u, 4u));
  std::vector<std::string> labels;
  for (const auto& e : h.shell.entries) labels.push_back(e.separator ? "---" : e.label);
  // The separator has no label; "---" only marks its place in the list.
  EXPECT_THAT(labels, ElementsAre("Ouvrir Molavestra", "Redemarrer le serveur", "Diagnostic", "---", "Quitter"));

  ASSERT_EQ(h.shell.trays.size(), 1u);
  EXPECT_EQ(h.shell.trays[0].tooltip, "MolavestraViza");
  EXPECT_FALSE(h.shell.trays[0].menu_on_left_click);
  // Same data pointer: the tray got kIcon's pixels, not some other buffer.
  EXPECT_EQ(h.shell.trays[0].icon.rgba.data(), kIcon.rgba.data());

  // The setup does not wait for the server task; it runs on a worker afterwards.
  h.run_spawned();
  EXPECT_THAT(h.events, ElementsAre("prepare_storage", "spawn", "startup_task"));
}

// The ready callback both navigates the main window and starts the automatic backups, in that
// order of observation.
TEST(Setup, AReadyServerSendsTheMainWindowToTheLoginPage) {
  Harness h;
  ASSERT_TRUE(h.app.setup_shell());
  h.run_spawned();
  ASSERT_TRUE(h.on_server_ready);
  h.shell.calls.clear();
  EXPECT_THAT(h.events, ElementsAre("prepare_storage", "spawn", "startup_task")) << "no automatic backup before";
  h.on_server_ready();
  // The default application_url with kLoginPage appended gives the address in the script;
  // location.replace keeps the waiting page out of the history.
  EXPECT_THAT(h.shell.calls, ElementsAre("script main window.location.replace('http://127.0.0.1:5051/login.php')"));
  // Only a server that answers starts the automatic backups (they copy its base).
  EXPECT_THAT(h.events, ElementsAre("prepare_storage", "spawn", "startup_task", "automatic_backups"));
}

// A gate that is neither opened nor cancelled still lets the start go on when its limit passes, an
// opened one lets it go at once, and a cancelled one returns false even if opened afterwards.
TEST(Setup, TheServerStartWaitsForTheFirstPageOrItsLimitAndNotAfterTheEnd) {
  FirstPageGate never;
  // Nobody opens this gate: after 1 ms the limit is reached and the answer is true.
  EXPECT_TRUE(never.wait_for(std::chrono::milliseconds(1)));

  FirstPageGate gate;
  std::thread page([&] { gate.open(); });
  EXPECT_TRUE(gate.wait_for(std::chrono::minutes(1)));
  page.join();

  FirstPageGate ended;
  std::thread end([&] { ended.cancel(); });
  // The one-minute limit is never reached; cancel from the other thread ends the wait with false.
  EXPECT_FALSE(ended.wait_for(std::chrono::minutes(1)));
  end.join();
  ended.open();  // a page asked as the program ends starts nothing either
  // A zero wait after cancel and open still gives false: the cancel wins.
  EXPECT_FALSE(ended.wait_for(std::chrono::milliseconds(0)));
}

TEST(Setup, WindowSettings) {
  Harness h;
  ASSERT_TRUE(h.app.setup_shell());
  // The diagnostic window exists only once asked for; setup makes only the main one.
  h.app.open_diagnostic_window();
  const auto& main = h.shell.windows.at("main");
  const auto& diag = h.shell.windows.at("diagnostic");
  EXPECT_EQ(main.title, "MolavestraViza");
  EXPECT_EQ(diag.title, "MolavestraViza - Diagnostic");
  EXPECT_EQ(diag.page, "diagnostic.html");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(diag.width, diag.height), std::pair(900, 700));
  // Only the main window has the download handler, so downloads from the diagnostic page are not
  // handled by handle_download.
  EXPECT_TRUE(main.maximized && main.centered && main.resizable && main.download_handler);
  EXPECT_TRUE(!diag.maximized && diag.centered && diag.resizable && !diag.download_handler);
}

// A storage failure is reported as one line with the "[storage]" prefix and the error text, and
// the setup still returns success with window, tray and server task.
TEST(Setup, StorageFailureWritesOneLineAndGoesOn) {
  Harness h;
  h.storage_result = std::unexpected(std::string("Base modele absente"));
  ASSERT_TRUE(h.app.setup_shell());
  EXPECT_THAT(h.lines, ElementsAre("[storage] preparation de la base : Base modele absente"));
  EXPECT_TRUE(h.shell.has_window("main"));
  EXPECT_EQ(h.shell.trays.size(), 1u);
  EXPECT_THAT(h.events, ElementsAre("prepare_storage", "spawn"));
}

// Each case makes the fake refuse one request and checks that the setup returns that request's
// error, stops there and never spawns the server task.
TEST(Setup, FirstFailingCreationEndsTheSetupWithItsError) {
  struct Case {
    std::string fail_at;
    std::string error;
    std::string last_call;
  };
  const Case cases[] = {
      {"window main", "fenetre main refusee", "create main index.html"},
      {"entry open_main", "entree open_main refusee", "entry open_main"},
      {"entry open_diagnostic", "entree open_diagnostic refusee", "entry open_diagnostic"},
      {"entry separator", "entree separator refusee", "entry separator"},
      {"entry quit", "entree quit refusee", "entry quit"},
      {"menu", "menu refuse", "menu"},
      {"tray", "icone refusee", "tray molavestra-tray"},
  };
  for (const auto& c : cases) {
    Harness h;
    // `fail_at` names the fake's call: "window main" refuses the main window's creation, recorded
    // as "create main index.html".
    h.shell.fail_at = c.fail_at;
    auto result = h.app.setup_shell();
    ASSERT_FALSE(result) << c.fail_at;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(h.shell.calls.back(), c.last_call) << "nothing is created after the failure";
    EXPECT_THAT(h.events, ElementsAre("prepare_storage")) << "no server task after a failed setup";
  }
}

// With no default icon the main window is still made, then the tray step fails with its own error
// and no server task is queued.
TEST(Setup, NoDefaultIconFailsAtTheTrayAfterTheMainWindow) {
  Harness h(std::nullopt);
  auto result = h.app.setup_shell();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Icone de l'application introuvable");
  EXPECT_TRUE(h.shell.has_window("main"));
  EXPECT_THAT(h.shell.trays, IsEmpty());
  EXPECT_THAT(h.events, ElementsAre("prepare_storage"));
}

// A close request is refused and the window hidden, whatever window it is; other events leave
// prevent_close untouched and hide nothing.
TEST(Windows, CloseRequestHidesAndIsRefusedOtherEventsPassThrough) {
  Harness h;
  ASSERT_TRUE(h.app.setup_shell());
  h.shell.calls.clear();

  for (std::string_view label : {"main", "diagnostic"}) {  // hidden or not, the close is refused
    webview::WindowEvent close{.kind = webview::WindowEventKind::close_requested};
    h.app.hide_on_close(label, close);
    EXPECT_TRUE(close.prevent_close) << label;
  }
  webview::WindowEvent other{.kind = webview::WindowEventKind::other};
  h.app.hide_on_close("main", other);
  EXPECT_FALSE(other.prevent_close);
  EXPECT_THAT(h.shell.calls, ElementsAre("hide main", "hide diagnostic"));
}

// Only kind click with the left button in state released brings the main window forward; any other
// kind, button or state does nothing.
TEST(Tray, OnlyALeftButtonReleaseShowsTheMainWindow) {
  using K = webview::TrayEventKind;
  using B = webview::MouseButton;
  using S = webview::ButtonState;
  struct Case {
    webview::TrayEvent event;
    bool shows;
  };
  // Two cases per row: the table lists every pairing tried, with whether the main window is shown.
  const Case cases[] = {
      {{K::click, B::left, S::released}, true},         {{K::click, B::left, S::pressed}, false},
      {{K::click, B::right, S::released}, false},       {{K::click, B::right, S::pressed}, false},
      {{K::click, B::middle, S::released}, false},      {{K::double_click, B::left, S::pressed}, false},
      {{K::double_click, B::left, S::released}, false}, {{K::enter, B::left, S::released}, false},
      {{K::move, B::left, S::released}, false},         {{K::leave, B::left, S::released}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(h.app.setup_shell());
    h.shell.calls.clear();
    h.app.handle_tray_click(c.event);
    if (c.shows) {
      // Bringing a window forward is always show, then unminimize, then focus.
      EXPECT_THAT(h.shell.calls, ElementsAre("show main", "unminimize main", "focus main"));
    } else {
      EXPECT_THAT(h.shell.calls, IsEmpty());
    }
  }
}

// The menu ids are compared exactly; open_main brings the main window forward, open_diagnostic
// creates the diagnostic window only when it does not exist yet.
TEST(Tray, MenuEntries) {
  Harness h;
  ASSERT_TRUE(h.app.setup_shell());
  h.run_spawned();
  h.shell.calls.clear();
  h.events.clear();

  h.app.handle_tray_menu("open_main");
  EXPECT_THAT(h.shell.calls, ElementsAre("show main", "unminimize main", "focus main"));

  // Diagnostic twice: one window; the second request brings it forward.
  h.shell.calls.clear();
  h.app.handle_tray_menu("open_diagnostic");
  h.app.handle_tray_menu("open_diagnostic");
  // The first request creates the window; the second finds it and only brings it forward.
  EXPECT_THAT(h.shell.calls, ElementsAre("create diagnostic diagnostic.html", "show diagnostic",
                                         "unminimize diagnostic", "focus diagnostic"));

  // Exact identifiers only; the separator and anything else do nothing.
  h.shell.calls.clear();
  // Case, spaces and the hyphen all count: none of these ids matches an entry, and the separator's
  // id is not handled.
  for (std::string_view id : {"", "Quit", "quit ", "open-main", "separator"}) h.app.handle_tray_menu(id);
  EXPECT_THAT(h.shell.calls, IsEmpty());
  EXPECT_THAT(h.events, IsEmpty());
}

// The restart entry only spawns; the task calls restart_server, then posts the rest to the shell,
// which brings the main window forward and notifies with a title and body chosen by the result.
TEST(Tray, RestartRunsOnTheRuntimeThenShowsTheMainWindowWhateverItsResult) {
  for (bool succeeds : {true, false}) {
    Harness h;
    ASSERT_TRUE(h.app.setup_shell());
    h.run_spawned();
    h.shell.calls.clear();
    h.events.clear();
    if (!succeeds) h.restart_result = std::unexpected(std::string("Le serveur n'a pas redemarre dans les temps."));

    h.app.handle_tray_menu("restart_server");
    // restart_server is not called until the spawned task runs, so the menu handler never waits
    // for the server.
    EXPECT_THAT(h.events, ElementsAre("spawn")) << "the menu handler returns before the restart";
    EXPECT_THAT(h.shell.calls, IsEmpty());

    h.run_spawned();
    EXPECT_THAT(h.events, ElementsAre("spawn", "restart"));
    // The user is told how it ended, in a notification; no standard-error line.
    EXPECT_THAT(h.shell.calls,
                ElementsAre("post", "show main", "unminimize main", "focus main",
                            succeeds ? "notify Serveur redemarre" : "notify Redemarrage du serveur echoue"));
    ASSERT_EQ(h.shell.notifications.size(), 1u);
    EXPECT_EQ(h.shell.notifications[0].body,
              succeeds ? "Le serveur local repond de nouveau." : "Le serveur n'a pas redemarre dans les temps.");
    // A restart notification has no action.
    EXPECT_FALSE(h.shell.notifications[0].action);
    EXPECT_THAT(h.lines, IsEmpty());
  }
}

// Both the tray entry and ShellHandlers' quit_request only spawn; the task calls quit_with_backup
// with an exit callback that passes its code to the shell's exit and returns true.
TEST(Tray, QuitRunsTheQuitSequenceOnTheRuntimeWithTheShellAsExit) {
  // The tray's entry, and a request from outside the program (an installer about to
  // replace it): the same sequence, backup included.
  const std::vector<std::pair<std::string, std::function<void(Harness&)>>> ways = {
      {"tray entry", [](Harness& h) { h.app.handle_tray_menu("quit"); }},
      {"outside request", [](Harness& h) { shell_handlers([&]() -> ShellApp& { return h.app; }).quit_request(); }},
  };
  for (const auto& [name, ask] : ways) {
    SCOPED_TRACE(name);
    Harness h;
    ASSERT_TRUE(h.app.setup_shell());
    h.run_spawned();
    h.events.clear();
    ask(h);
    EXPECT_THAT(h.events, ElementsAre("spawn"));
    h.run_spawned();
    EXPECT_THAT(h.events, ElementsAre("spawn", "quit"));
    ASSERT_TRUE(h.quit_exit);
    // Code 0 reaches the shell unchanged, as seen in exit_codes.
    EXPECT_TRUE(h.quit_exit(0));
    EXPECT_THAT(h.shell.exit_codes, ElementsAre(0));
  }
}

// session_end works with or without a prior setup, since it needs no window: it spawns the same
// quit sequence.
TEST(Tray, ASessionEndRunsTheQuitSequenceAsTheTrayDoes) {
  // Before the setup too: the system may end the program at any moment.
  for (bool set_up : {false, true}) {
    SCOPED_TRACE(set_up ? "after the setup" : "before the setup");
    Harness h;
    if (set_up) {
      ASSERT_TRUE(h.app.setup_shell());
      h.run_spawned();
    }
    h.events.clear();
    shell_handlers([&]() -> ShellApp& { return h.app; }).session_end();
    EXPECT_THAT(h.events, ElementsAre("spawn")) << "the handler returns at once";
    h.run_spawned();
    EXPECT_THAT(h.events, ElementsAre("spawn", "quit"));
    ASSERT_TRUE(h.quit_exit);
    EXPECT_TRUE(h.quit_exit(0));
    EXPECT_THAT(h.shell.exit_codes, ElementsAre(0));
  }
}

// Without setup there is no main window, so showing it or a tray click makes no call. A refused
// diagnostic window writes no line and leaves nothing behind, so the next request tries again and
// succeeds.
TEST(Windows, NothingHappensWithoutWindowsAndAFailedDiagnosticIsRetriedLater) {
  Harness h;  // no setup: no main window
  h.app.show_main_window();
  // A default TrayEvent; even if it were a left release, there is no window to show.
  h.app.handle_tray_click({});
  EXPECT_THAT(h.shell.calls, IsEmpty());

  h.shell.fail_at = "window diagnostic";
  h.app.open_diagnostic_window();
  EXPECT_FALSE(h.shell.has_window("diagnostic"));
  EXPECT_THAT(h.lines, IsEmpty());
  h.shell.fail_at.clear();
  h.app.open_diagnostic_window();
  EXPECT_TRUE(h.shell.has_window("diagnostic"));
}

// Before setup the second launch has nothing to bring forward; after setup it shows the hidden
// main window and starts nothing again.
TEST(Launch, ASecondLaunchBringsTheMainWindowForward) {
  Harness early;  // asked before the setup made the main window: nothing to show
  shell_handlers([&]() -> ShellApp& { return early.app; }).second_launch();
  EXPECT_THAT(early.shell.calls, IsEmpty());

  Harness h;
  ASSERT_TRUE(h.app.setup_shell());
  h.run_spawned();
  h.app.handle_tray_menu("open_diagnostic");
  webview::WindowEvent close{.kind = webview::WindowEventKind::close_requested};
  h.app.hide_on_close("main", close);
  h.shell.calls.clear();
  h.events.clear();

  shell_handlers([&]() -> ShellApp& { return h.app; }).second_launch();
  EXPECT_THAT(h.shell.calls, ElementsAre("show main", "unminimize main", "focus main"));
  EXPECT_THAT(h.events, IsEmpty()) << "nothing is prepared or started again";
}

// With no downloads_folder service, the destination is profile/Downloads/last component.
// USERPROFILE wins over HOME, and "." is used when neither is set. Only the last component of the
// proposed name is kept: "../../etc/passwd" gives "passwd". An empty last component ("dossier/",
// "", "..") or no name gives "document.pdf".
TEST(Downloads, DestinationFromTheProposedNameAndTheProfile) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::optional<fs::path> proposed;
    Env env;
    fs::path expected;
  };
  const Case cases[] = {
      {fs::path("facture.pdf"), {{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/Downloads/facture.pdf"},
      {fs::path("facture.pdf"), {{"HOME", "/h"}}, "/h/Downloads/facture.pdf"},
      {fs::path("facture.pdf"), {}, "./Downloads/facture.pdf"},
      {fs::path("/tmp/x/releve 2024 (1) & co.pdf"), {{"HOME", "/h"}}, "/h/Downloads/releve 2024 (1) & co.pdf"},
      {fs::path("../../etc/passwd"), {{"HOME", "/h"}}, "/h/Downloads/passwd"},
      {fs::path("dossier/"), {{"HOME", "/h"}}, "/h/Downloads/document.pdf"},
      {fs::path(""), {{"HOME", "/h"}}, "/h/Downloads/document.pdf"},
      {fs::path(".."), {{"HOME", "/h"}}, "/h/Downloads/document.pdf"},
      {std::nullopt, {{"HOME", "/h"}}, "/h/Downloads/document.pdf"},
  };
  for (const auto& c : cases) {
    // Turns the case's map into the environment service's signature.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(download_destination(c.proposed, lookup), c.expected) << c.proposed.value_or("<none>");
  }
}

// When downloads_folder answers with a path, that folder is used with the same name rule; no
// answer or an empty path falls back to USERPROFILE/Downloads.
TEST(Downloads, TheSystemsDownloadsFolderWinsWhenItAnswersElseTheProfileRule) {
  test::TempDir tmp;
  const fs::path moved = tmp / "moved" / "Telechargements";
  const fs::path profile_downloads = tmp / "profile" / "Downloads";
  struct Case {
    std::optional<fs::path> system;  // what the system's service answers
    std::optional<fs::path> proposed;
    fs::path expected;
  };
  const Case cases[] = {
      {moved, fs::path("/var/tmp/facture.pdf"), moved / "facture.pdf"},
      {moved, fs::path("../../etc/passwd"), moved / "passwd"},
      {moved, std::nullopt, moved / "document.pdf"},
      {std::nullopt, fs::path("facture.pdf"), profile_downloads / "facture.pdf"},
      {fs::path(), fs::path("facture.pdf"), profile_downloads / "facture.pdf"},
  };
  for (const auto& c : cases) {
    FakeWindowShell shell;
    ShellServices services;
    services.environment = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "USERPROFILE") return (tmp / "profile").string();
      return std::nullopt;
    };
    // Captured by reference; `c` outlives the ShellApp built in the same iteration.
    services.downloads_folder = [&] { return c.system; };
    ShellApp app(shell, std::move(services), kIcon);
    webview::DownloadEvent requested;
    requested.kind = webview::DownloadEvent::Kind::requested;
    requested.path = c.proposed;
    // A requested download rewrites `path` to the destination and returns true to accept it.
    EXPECT_TRUE(app.handle_download(requested));
    EXPECT_EQ(requested.path, c.expected) << c.system.value_or("<none>");
    EXPECT_TRUE(fs::is_directory(c.expected.parent_path())) << "made before the download starts";
    // Removed because handle_download picks a new " (1)" name when the file already exists, as the
    // duplicate test shows.
    fs::remove(c.expected);  // the next case may want the same name
  }
}

// A request creates the missing Downloads folder with its parents; a folder that cannot be made
// refuses the download, clears the path and notifies; a relative profile becomes absolute; only a
// successful finished download with a path is opened.
TEST(Downloads, RequestCreatesTheFolderAndFinishedDownloadsOpenOnlyOnSuccessWithAPath) {
  Harness h;
  test::TempDir tmp;
  const fs::path profile = tmp.path();
  h.environment["USERPROFILE"] = (profile / "deep" / "profile").string();

  auto event = [](webview::DownloadEvent::Kind kind, std::optional<fs::path> path, bool success) {
    webview::DownloadEvent e;
    e.kind = kind;
    e.path = std::move(path);
    e.success = success;
    return e;
  };
  using Kind = webview::DownloadEvent::Kind;
  auto requested = event(Kind::requested, fs::path("/var/tmp/facture.pdf"), false);
  EXPECT_TRUE(h.app.handle_download(requested));
  EXPECT_EQ(requested.path, profile / "deep" / "profile" / "Downloads" / "facture.pdf");
  EXPECT_TRUE(fs::is_directory(profile / "deep" / "profile" / "Downloads"));

  // A Downloads folder that cannot be made: nowhere to save it, so the download is
  // refused (the webview would otherwise pick a place of its own) and the user told why.
  fs::create_directories(profile);
  { std::ofstream(profile / "file") << "x"; }
  // The profile is now a regular file, so Downloads under it cannot be created.
  h.environment["USERPROFILE"] = (profile / "file").string();
  auto blocked = event(Kind::requested, std::nullopt, false);
  EXPECT_FALSE(h.app.handle_download(blocked));
  EXPECT_FALSE(blocked.path);
  ASSERT_EQ(h.shell.notifications.size(), 1u);
  EXPECT_EQ(h.shell.notifications[0].title, "Telechargement impossible");
  // The notification names the file it would have saved, here the default name since none was
  // proposed.
  EXPECT_THAT(h.shell.notifications[0].body, ::testing::HasSubstr("document.pdf"));

  // No profile variable at all: Downloads under the current folder, as an absolute path
  // (the webview refuses a relative destination and would pick its own folder).
  const fs::path previous = fs::current_path();
  fs::create_directories(profile / "cwd");
  // Changed so that "." resolves under the test's folder; restored before any assertion can end
  // the test.
  fs::current_path(profile / "cwd");
  h.environment.clear();
  auto unset = event(Kind::requested, fs::path("facture.pdf"), false);
  EXPECT_TRUE(h.app.handle_download(unset));
  fs::current_path(previous);
  ASSERT_TRUE(unset.path);
  // lexically_normal removes a "." component the result may contain, so the comparison does not
  // depend on it.
  EXPECT_EQ(unset.path->lexically_normal(), profile / "cwd" / "Downloads" / "facture.pdf");
  EXPECT_TRUE(fs::is_directory(profile / "cwd" / "Downloads"));

  // Spaces, ampersand, caret, parentheses, semicolon and $(...) in the name: the path reaches
  // open_default exactly as given.
  const fs::path odd = "/h/Downloads/a b&c^(d);$(rm -rf x).pdf";
  auto ok = event(Kind::finished, odd, true);
  auto failed = event(Kind::finished, odd, false);
  auto no_path = event(Kind::finished, std::nullopt, true);
  EXPECT_TRUE(h.app.handle_download(failed));
  EXPECT_TRUE(h.app.handle_download(no_path));
  EXPECT_TRUE(h.app.handle_download(ok));
  // The failed one and the one without a path open nothing; only `ok` is opened.
  EXPECT_THAT(h.opened, ElementsAre(odd));
}

// The extension decides first, without regard to case; a MIME type that is set must then also be a
// document's. Parameters after ";" and case in the type do not matter, and
// application/octet-stream or an empty type does not refuse. SVG is not an image here, by
// extension or by type.
TEST(Downloads, OnlyDocumentsOpenByThemselves) {
  struct Case {
    const char* file;
    const char* mime;
    bool opens;
  };
  const Case cases[] = {
      {"facture.pdf", "application/pdf", true},
      {"facture.PDF", "", true},
      {"radio.jpeg", "image/jpeg", true},
      {"radio.Png", "image/png; charset=binary", true},
      {"scan.tiff", "application/octet-stream", true},
      {"devis.pdf", "Application/PDF", true},
      {"x.pdf.exe", "application/pdf", false},
      {"lanceur.desktop", "application/x-desktop", false},
      {"script.sh", "application/x-sh", false},
      {"setup.exe", "application/octet-stream", false},
      {"run.bat", "", false},
      {"page.html", "text/html", false},
      {"dessin.svg", "image/svg+xml", false},
      {"logo.png", "image/svg+xml", false},        // a page behind an image's name
      {"facture.pdf", "text/html", false},         // a page behind a document's name
      {"facture.pdf.", "application/pdf", false},  // no extension left
      {".pdf", "application/pdf", false},
      {"sans_extension", "application/pdf", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_openable_document(fs::path("/h/Downloads") / c.file, c.mime), c.opens) << c.file << " " << c.mime;
  }
}

// Builds a DownloadEvent with success true and no MIME type unless given.
webview::DownloadEvent download_event(webview::DownloadEvent::Kind kind, std::optional<fs::path> path,
                                      bool success = true, std::string mime = {}) {
  webview::DownloadEvent e;
  e.kind = kind;
  e.path = std::move(path);
  e.success = success;
  e.mime_type = std::move(mime);
  return e;
}

// A name already taken in Downloads gets " (1)" before its extension, so a new download never
// overwrites the first copy or a file the user put there; no notification is shown at request
// time.
TEST(Downloads, TheSameFileTwiceKeepsTheFirstCopyAndTheUsersOwnFile) {
  Harness h;
  test::TempDir tmp;
  h.environment["USERPROFILE"] = tmp.path().string();
  const fs::path downloads = tmp / "Downloads";
  using Kind = webview::DownloadEvent::Kind;

  auto first = download_event(Kind::requested, fs::path("facture-2026-0002.pdf"));
  ASSERT_TRUE(h.app.handle_download(first));
  EXPECT_EQ(first.path, downloads / "facture-2026-0002.pdf");
  // Writes what the webview would have saved, so the second request finds the name taken.
  test::write_file(*first.path, "%PDF first");  // what the webview saves there

  auto second = download_event(Kind::requested, fs::path("facture-2026-0002.pdf"));
  ASSERT_TRUE(h.app.handle_download(second));
  EXPECT_EQ(second.path, downloads / "facture-2026-0002 (1).pdf");

  // The user's own file of the proposed name stays as it is.
  test::write_file(downloads / "notes.txt", "mine");
  auto third = download_event(Kind::requested, fs::path("notes.txt"));
  ASSERT_TRUE(h.app.handle_download(third));
  EXPECT_EQ(third.path, downloads / "notes (1).txt");

  EXPECT_EQ(test::read_file(downloads / "facture-2026-0002.pdf"), "%PDF first");
  EXPECT_EQ(test::read_file(downloads / "notes.txt"), "mine");
  EXPECT_THAT(h.shell.notifications, IsEmpty()) << "nothing to say before a download ends";
}

// A successful download is always announced with its name and folder; the body mentions that it is
// not opened when it is not a document, and the action opens the folder, not the file.
TEST(Downloads, ASavedFileIsNamedInANotificationWhoseActionOpensItsFolder) {
  Harness h;
  const fs::path folder = "/h/Downloads";
  using Kind = webview::DownloadEvent::Kind;
  struct Case {
    const char* file;
    const char* mime;
    bool opened;
  };
  const Case cases[] = {{"facture 12 & (co).pdf", "application/pdf", true}, {"outil.sh", "application/x-sh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    h.opened.clear();
    h.shell.notifications.clear();
    auto finished = download_event(Kind::finished, folder / c.file, true, c.mime);
    EXPECT_TRUE(h.app.handle_download(finished));
    if (c.opened) {
      EXPECT_THAT(h.opened, ElementsAre(folder / c.file));
    } else {
      EXPECT_THAT(h.opened, IsEmpty());
    }
    ASSERT_EQ(h.shell.notifications.size(), 1u);
    const auto& n = h.shell.notifications[0];
    EXPECT_EQ(n.title, "Telechargement termine");
    EXPECT_THAT(n.body, ::testing::StartsWith(std::string(c.file) + " enregistre dans "));
    // The body contains "n'est pas ouvert" exactly when the file was not opened.
    EXPECT_EQ(n.body.find("n'est pas ouvert") == std::string::npos, c.opened) << n.body;
    EXPECT_EQ(n.action_label, "Ouvrir le dossier");
    ASSERT_TRUE(n.action);
    h.opened.clear();
    // The action is a callback kept in the notification; calling it opens the folder through
    // open_default.
    n.action();
    EXPECT_THAT(h.opened, ElementsAre(folder));
  }
}

// A failed download removes the file at its path only if it is empty, which is the name reserved
// at request time. A file with content is kept, and a missing one is ignored. Nothing is opened or
// notified.
TEST(Downloads, AFailedDownloadLeavesNoEmptyReservationBehindAndSaysNothing) {
  Harness h;
  test::TempDir tmp;
  using Kind = webview::DownloadEvent::Kind;
  test::write_file(tmp / "reserved.pdf", "");
  test::write_file(tmp / "written.pdf", "%PDF partial");
  for (const char* file : {"reserved.pdf", "written.pdf", "gone.pdf"}) {
    auto failed = download_event(Kind::finished, tmp / file, false);
    EXPECT_TRUE(h.app.handle_download(failed));
  }
  EXPECT_FALSE(fs::exists(tmp / "reserved.pdf"));
  EXPECT_EQ(test::read_file(tmp / "written.pdf"), "%PDF partial") << "only an empty file is ours to remove";
  EXPECT_THAT(h.opened, IsEmpty());
  EXPECT_THAT(h.shell.notifications, IsEmpty());
}

}  // namespace
}  // namespace molavestra

namespace molavestra {
namespace {

// A workstation: the application is the main PC's, and the tray offers no server restart.
TEST(Workstation, MenuWithoutRestartAndTheMainPcsLoginPage) {
  // Built without the harness: restart_server, quit_with_backup, open_default, environment,
  // downloads_folder and start_automatic_backups are left empty, so the test also shows that setup
  // and the ready callback call none of them on a workstation.
  FakeWindowShell shell;
  std::deque<std::function<void()>> spawned;
  std::function<void()> ready;
  std::vector<std::string> lines;
  ShellApp app(
      shell,
      ShellServices{.prepare_storage = [] { return std::expected<void, std::string>(); },
                    .startup_server_task = [&](std::function<void()> on_ready) { ready = std::move(on_ready); },
                    .restart_server = {},
                    .quit_with_backup = {},
                    .spawn = [&](std::function<void()> task) { spawned.push_back(std::move(task)); },
                    .open_default = {},
                    .environment = {},
                    .lines = [&](std::string_view line) { lines.emplace_back(line); },
                    .downloads_folder = {},
                    .start_automatic_backups = {},
                    .application_url = "https://pcprincipal:5443/",
                    .workstation = true},
      kIcon);
  ASSERT_TRUE(app.setup_shell());
  std::vector<std::string> labels;
  for (const auto& e : shell.entries) labels.push_back(e.separator ? "---" : e.label);
  // The workstation flag removes only the restart entry; the other four keep their order.
  EXPECT_THAT(labels, ElementsAre("Ouvrir Molavestra", "Diagnostic", "---", "Quitter"));
  while (!spawned.empty()) {
    auto task = std::move(spawned.front());
    spawned.pop_front();
    task();
  }
  ASSERT_TRUE(ready);
  shell.calls.clear();
  // An empty start_automatic_backups would throw std::bad_function_call if called, so this call
  // passing shows it is skipped.
  ready();  // no automatic backup to start here
  // The main PC's address from application_url, with kLoginPage appended after its trailing slash.
  EXPECT_THAT(shell.calls, ElementsAre("script main window.location.replace('https://pcprincipal:5443/login.php')"));
  EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace molavestra
