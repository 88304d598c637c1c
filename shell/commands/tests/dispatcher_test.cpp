/*
 * Tests CommandDispatcher on a fixture that points PROGRAMDATA at a temporary folder and records
 * each folder handed to the open callback, with the thread it ran on. The cases check four things.
 * Any name outside the page's commands gets exactly one immediate rejection. ouvrir_dossier_logs
 * creates and opens the logs folder before dispatch_command returns, and still answers when the
 * folder cannot be made. state_to_json writes its keys in a fixed order. A restore refuses every
 * folder name that the backup listing does not hold.
 */
#include "commands/dispatcher.h"
#include "fake_layout_environment.h"
#include "platform/open_default.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// A dispatcher on a program-data root in a temporary folder; the server is never
// touched by these cases.
struct Fixture {
  test::TempDir tmp;
  test::FakeLayoutEnvironment env;
  // Built from env, so env must be declared above it: members are constructed in declaration
  // order.
  InstallLayout layout{env};
  ServerSupervisor supervisor{layout, system_process_control(), [](std::string_view) {}};
  TaskRuntime runtime{1, 1};
  std::vector<fs::path> opened;
  std::thread::id opened_on;
  // Records the path and the thread, so a case can check that opening happened synchronously on
  // the caller's thread.
  CommandDispatcher dispatcher{CommandServices{supervisor, runtime, [this](const fs::path& p) {
                                                 opened.push_back(p);
                                                 opened_on = std::this_thread::get_id();
                                               }}};
  // PROGRAMDATA is set after layout and dispatcher are built; the cases still expect every path
  // under tmp/Program Data.
  Fixture() {
    env.real_file_system = true;
    env.set("PROGRAMDATA", utf8_from_path(tmp.path() / "Program Data"));
  }
};

TEST(Dispatcher, DeclinesEveryOtherNameWithTheUnknownCommandAnswerAtOnce) {
  Fixture f;
  // Near misses of real names: case, surrounding spaces, the empty name, a missing final letter,
  // and an embedded NUL (a 13-byte view: "initialiser", NUL, "x") that must not match on its first
  // 11 bytes.
  const std::string_view names[] = {"Initialiser",
                                    "initialiser ",
                                    " initialiser",
                                    "INITIALISER",
                                    "",
                                    "diagnostic",
                                    "sauvegarde",
                                    "ouvrir_dossier_log",
                                    std::string_view("initialiser\0x", 13),
                                    "quit"};
  for (auto name : names) {
    SCOPED_TRACE(std::string(name));
    std::vector<CommandAnswer> replies;
    // false marks a name the dispatcher does not handle; the rejection text repeats the name byte
    // for byte.
    EXPECT_FALSE(f.dispatcher.dispatch_command(name, [&](CommandAnswer a) { replies.push_back(std::move(a)); }));
    ASSERT_EQ(replies.size(), 1u) << "answered before dispatch_command returned";
    EXPECT_EQ(replies[0], CommandAnswer(std::unexpected("Commande inconnue : " + std::string(name))));
    // Draining the runtime proves no second answer arrives later from a background task.
    f.runtime.join();
    EXPECT_EQ(replies.size(), 1u);
  }
  EXPECT_TRUE(f.opened.empty());
  // A declined name must leave the disk untouched: not even the program-data root is created.
  EXPECT_FALSE(fs::exists(f.tmp.path() / "Program Data"));
}

TEST(Dispatcher, OuvrirDossierLogsCreatesAndOpensTheFolderBeforeReturning) {
  Fixture f;
  std::vector<CommandAnswer> replies;
  std::thread::id replied_on;
  EXPECT_TRUE(f.dispatcher.dispatch_command("ouvrir_dossier_logs", [&](CommandAnswer a) {
    replies.push_back(std::move(a));
    replied_on = std::this_thread::get_id();
  }));
  // Answered on the caller's thread, before dispatch_command returned.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], CommandAnswer("null"));
  EXPECT_EQ(replied_on, std::this_thread::get_id());
  // The logs folder sits under "MolavestraViza" inside the PROGRAMDATA root.
  const fs::path logs = f.tmp.path() / "Program Data" / "MolavestraViza" / "logs";
  EXPECT_EQ(f.opened, std::vector<fs::path>{logs});
  EXPECT_EQ(f.opened_on, std::this_thread::get_id());
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_TRUE(fs::is_empty(logs));
}

TEST(Dispatcher, OuvrirDossierLogsAnswersNullWhenTheFolderCannotBeMade) {
  Fixture f;
  // A plain file where the root directory belongs makes creating the logs folder fail.
  std::ofstream(f.tmp.path() / "Program Data") << "a file";
  int replies = 0;
  CommandAnswer answer;
  EXPECT_TRUE(f.dispatcher.dispatch_command("ouvrir_dossier_logs", [&](CommandAnswer a) {
    ++replies;
    answer = std::move(a);
  }));
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(answer, CommandAnswer("null"));
  EXPECT_EQ(f.opened.size(), 1u);  // shown anyway; the handler reports the problem itself
}

TEST(Dispatcher, EtatJsonHasItsKeysInOrder) {
  EtatInitialisation e;
  e.frankenphp_actif = true;
  e.hostname = "poste-3";
  e.ip_locale = "192.168.1.20";
  EXPECT_EQ(state_to_json(e), R"({"frankenphp_actif":true,"hostname":"poste-3","ip_locale":"192.168.1.20","port":5051,)"
                              R"("url_locale":"http://127.0.0.1:5051/"})");
}

}  // namespace
}  // namespace molavestra

namespace molavestra {
namespace {

// The page's backup commands: the listing always answers; a restore names a local
// backup only, and names that are not in the listing are refused before anything runs.
TEST(Dispatcher, BackupCommandsTakeTheFolderNameFromThePageAndNothingElse) {
  Fixture f;
  // The answer may be delivered from a runtime thread, so each call waits on a promise instead of
  // reading a captured vector.
  auto ask = [&](std::string_view name, std::string_view args) {
    std::promise<CommandAnswer> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(f.dispatcher.dispatch_command(name, args, [&](CommandAnswer a) { answer.set_value(std::move(a)); }));
    return future.get();
  };
  const auto state = ask("etat_sauvegardes", "{}");
  ASSERT_TRUE(state) << state.error();
  // The listing answers even when no backup exists yet.
  EXPECT_TRUE(state->starts_with(R"({"horodatage":")")) << *state;

  struct Case {
    const char* args;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"dossier":"../data"})", "Sauvegarde inconnue : ../data"},
      {R"({"dossier":"/etc"})", "Sauvegarde inconnue : /etc"},
      {R"({"dossier":"2026-03-09_18-00-00"})", "Sauvegarde inconnue : 2026-03-09_18-00-00"},
      {R"({"dossier":3})", "Nom de sauvegarde invalide."},
      {R"({"dossier":""})", "Nom de sauvegarde invalide."},
  };
  // A real backup folder exists, yet a different, well-formed name is still refused: only names in
  // the listing pass. Traversal and absolute paths are refused the same way, and a non-string or
  // empty value gets a separate message.
  fs::create_directories(f.layout.backups_dir() / "2026-03-01_09-00-00");
  for (const auto& c : cases) {
    const auto answer = ask("restaurer", c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error(), c.refusal) << c.args;
  }
  // No refused restore may create the data folder.
  EXPECT_FALSE(fs::exists(f.layout.data_dir())) << "nothing made for a refused restore";
}

}  // namespace
}  // namespace molavestra
