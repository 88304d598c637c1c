// Data folder preparation, backups and the quit sequence, on real files in a
// temporary program-data root and installation.
#include "storage/storage.h"

#include "fake_layout_environment.h"
#include "platform/local_time.h"
#include "platform/process_control.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("mv-storage-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    install_ = base_ / "install";
    write_file(install_ / "bin" / "frankenphp", "#!/bin/sh\n");
    env_.real_file_system = true;
    env_.program = install_ / "molavestra-viza";
    env_.set("PROGRAMDATA", (base_ / "pd").string());
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path seed() const { return InstallLayout::seed_database_path(install_); }

  fs::path base_;
  fs::path install_;
  testing::FakeLayoutEnvironment env_;
  InstallLayout layout_{env_};
};

TEST_F(StorageTest, FirstRunCopiesTheSeedAndLaterRunsNeverReplaceTheDatabase) {
  write_file(seed(), "seed v1");
  ASSERT_TRUE(prepare_storage(layout_));
  EXPECT_EQ(read_file(layout_.database_path()), "seed v1");

  write_file(layout_.database_path(), "practice data");
  write_file(seed(), "seed v2 from an update");
  ASSERT_TRUE(prepare_storage(layout_));
  EXPECT_EQ(read_file(layout_.database_path()), "practice data");

  fs::remove(layout_.database_path());  // deleted by the user: copied again
  ASSERT_TRUE(prepare_storage(layout_));
  EXPECT_EQ(read_file(layout_.database_path()), "seed v2 from an update");
}

TEST_F(StorageTest, PrepareStorageOutcomes) {
  const std::string missing = "Base initiale introuvable (htdocs/app/db/molavestra.db). Installation incomplete.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> error;  // the message, or its fixed start before the system's text
    std::set<std::string> data_folder;
  };
  const Case cases[] = {
      {"seed missing", [] {}, missing, {}},
      {"no bin folder, even with a seed",
       [&] {
         write_file(seed(), "seed");
         fs::remove_all(install_ / "bin");
       },
       missing,
       {}},
      {"a folder named like the database counts as present",
       [&] { fs::create_directories(layout_.database_path()); },
       std::nullopt,
       {"molavestra.db"}},
      {"seed that cannot be copied", [&] { fs::create_directories(seed()); },
       "Copie de la base seed : ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto result = prepare_storage(layout_);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
      EXPECT_GT(result.error().size(), c.error->back() == ' ' ? c.error->size() : 0) << "the system's text follows";
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_TRUE(fs::is_directory(layout_.data_dir()));
    EXPECT_EQ(names_in(layout_.data_dir()), c.data_folder);
  }

  SetUp();
  write_file(base_ / "pd", "a file where the root should be");
  auto blocked = prepare_storage(layout_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Creation du dossier data : ")) << blocked.error();
  EXPECT_FALSE(fs::exists(layout_.database_path()));
}

TEST_F(StorageTest, BackupCopiesTheDatabaseWithItsCompanionsWhenPresent) {
  write_file(layout_.database_path(), "main file");
  auto only_db = create_backup(layout_);
  ASSERT_TRUE(only_db) << only_db.error();
  EXPECT_EQ(only_db->parent_path(), layout_.backups_dir());
  EXPECT_TRUE(std::regex_match(only_db->filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  EXPECT_EQ(names_in(*only_db), std::set<std::string>{"molavestra.db"});

  write_file(layout_.database_path().string() + "-wal", "wal frames");
  write_file(layout_.database_path().string() + "-shm", "shared memory");
  fs::remove_all(layout_.backups_dir());
  auto full = create_backup(layout_);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(names_in(*full), (std::set<std::string>{"molavestra.db", "molavestra.db-wal", "molavestra.db-shm"}));
  EXPECT_EQ(read_file(*full / "molavestra.db"), "main file");
  EXPECT_EQ(read_file(*full / "molavestra.db-wal"), "wal frames");
  EXPECT_EQ(read_file(*full / "molavestra.db-shm"), "shared memory");
}

TEST_F(StorageTest, BackupRefusals) {
  auto absent = create_backup(layout_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Base absente : aucune sauvegarde effectuee.");
  EXPECT_FALSE(fs::exists(layout_.backups_dir())) << "no folder for a missing database";

  write_file(layout_.database_path(), "db");
  write_file(layout_.backups_dir(), "a file in the way");
  auto blocked = create_backup(layout_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Creation du dossier de sauvegarde : ")) << blocked.error();
}

TEST_F(StorageTest, BackupWithoutTheDatabaseFileIsAFailureAndPrunesNothing) {
  // 30 good backups; then the database itself cannot be copied.
  for (int i = 10; i < 40; ++i) fs::create_directories(layout_.backups_dir() / ("2022-01-01_00-00-" + std::to_string(i)));
  const auto before = names_in(layout_.backups_dir());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ServerActivity activity;
  };
  const Case cases[] = {
      {"a folder in the database's place", [&] { fs::create_directories(layout_.database_path()); },
       ServerActivity::stopped},
      {"a live snapshot of a file that is no database", [&] { write_file(layout_.database_path(), "not sqlite"); },
       ServerActivity::may_be_writing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout_.database_path());
    c.arrange();
    auto made = create_backup(layout_, c.activity);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Copie de la base : ")) << made.error();
    EXPECT_EQ(names_in(layout_.backups_dir()), before) << "no empty folder left, none of the 30 removed";
  }
}

TEST_F(StorageTest, PruningKeepsTheThirtyNewestFoldersOnly) {
  struct Case {
    int existing;
    std::size_t removed_oldest;  // among the time-stamped folders made here
  };
  for (const Case c : {Case{29, 0}, Case{30, 1}, Case{45, 16}}) {
    SCOPED_TRACE(c.existing);
    SetUp();
    write_file(layout_.database_path(), "db");
    std::vector<std::string> made;
    for (int i = 0; i < c.existing; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "2020-01-%02d_08-00-00", i + 1 > 28 ? 28 : i + 1);
      std::string folder = std::string(name) + (i >= 28 ? std::to_string(i) : "");  // keep them distinct
      fs::create_directories(layout_.backups_dir() / folder);
      made.push_back(folder);
    }
    std::sort(made.begin(), made.end());
    auto backup = create_backup(layout_);
    ASSERT_TRUE(backup);
    auto left = names_in(layout_.backups_dir());
    EXPECT_EQ(left.size(), std::min<std::size_t>(30, made.size() + 1));
    EXPECT_TRUE(left.contains(backup->filename().string())) << "the new backup is among the kept";
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(left.contains(made[i]), i >= c.removed_oldest) << made[i];
  }
}

TEST_F(StorageTest, PruningCountsOnlyFoldersAndSortsNamesByBytes) {
  write_file(layout_.database_path(), "db");
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(layout_.backups_dir() / ("2021-05-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "_10-00-00"));
  }
  fs::create_directories(layout_.backups_dir() / "archive");  // letters sort after digits
  fs::create_directories(layout_.backups_dir() / "0000");     // sorts first
  write_file(layout_.backups_dir() / "notes.txt", "not a backup");
  fs::create_directory_symlink(layout_.backups_dir() / "archive", layout_.backups_dir() / "zz-link");

  auto backup = create_backup(layout_);
  ASSERT_TRUE(backup);
  auto left = names_in(layout_.backups_dir());
  // 30 + archive + 0000 + link + new = 34 folders: the 4 first in byte order go.
  EXPECT_FALSE(left.contains("0000"));
  for (const char* gone : {"2021-05-00_10-00-00", "2021-05-01_10-00-00", "2021-05-02_10-00-00"}) {
    EXPECT_FALSE(left.contains(gone)) << gone;
  }
  EXPECT_TRUE(left.contains("2021-05-03_10-00-00"));
  EXPECT_TRUE(left.contains("archive"));
  EXPECT_TRUE(left.contains("notes.txt"));
  EXPECT_TRUE(left.contains("zz-link"));
  EXPECT_TRUE(fs::is_directory(layout_.backups_dir() / "archive")) << "the link's target survives";
}

// A database in WAL mode with committed rows still in its -wal file, and the writer
// connection still open, as with a server that could not be stopped.
class LiveDatabase {
 public:
  explicit LiveDatabase(const fs::path& path) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
         "CREATE TABLE patients(id INTEGER PRIMARY KEY, nom TEXT);");
    for (int i = 0; i < 200; ++i) exec("INSERT INTO patients(nom) VALUES (hex(randomblob(200)))");
  }
  ~LiveDatabase() { sqlite3_close(db_); }
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

 private:
  sqlite3* db_ = nullptr;
};

std::string query_one(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string answer = "(cannot open)";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      answer = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return answer;
}

TEST_F(StorageTest, BackupOfADatabaseThatMayStillBeWrittenIsOneConsistentSnapshot) {
  LiveDatabase live(layout_.database_path());
  ASSERT_TRUE(fs::exists(layout_.database_path().string() + "-wal"));

  auto backup = create_backup(layout_, ServerActivity::may_be_writing);
  ASSERT_TRUE(backup);
  EXPECT_EQ(names_in(*backup), std::set<std::string>{"molavestra.db"}) << "no -wal/-shm beside a snapshot";
  EXPECT_EQ(query_one(*backup / "molavestra.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_one(*backup / "molavestra.db", "SELECT count(*) FROM patients"), "200");
}

class FakeProcesses final : public ProcessControl {
 public:
  bool stop_fails = false;
  std::vector<std::string>* events = nullptr;

  std::expected<bool, std::string> is_running(std::string_view) override {
    events->push_back("is_running");
    return stop_fails;
  }
  std::expected<void, KillFailure> kill_all(std::string_view name) override {
    events->push_back("kill_all " + std::string(name));
    if (stop_fails) return std::unexpected(KillFailure{false, "Operation not permitted"});
    return {};
  }
  std::expected<SpawnOutput, std::string> open_output_file(const fs::path&) override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<void, std::string> spawn_detached(const SpawnRequest&) override {
    return std::unexpected(std::string("unused"));
  }
};

class FakeExit final : public ApplicationExit {
 public:
  bool delivered = true;
  std::vector<std::string>* events = nullptr;
  bool request_exit(int code) override {
    events->push_back("exit " + std::to_string(code));
    return delivered;
  }
};

struct QuitRun {
  std::vector<std::string> events;
  fs::path backups;
};

TEST_F(StorageTest, QuitSequenceStopsBacksUpReportsOneLineThenExits) {
  struct Case {
    const char* name;
    bool database;
    bool stop_fails;
    std::string line_prefix;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"backup made", true, false, "[backup] sauvegarde creee : ", {"molavestra.db", "molavestra.db-wal"}},
      {"stop refused: snapshot through SQLite", true, true, "[backup] sauvegarde creee : ", {"molavestra.db"}},
      {"no database", false, false, "[backup] echec : Base absente : aucune sauvegarde effectuee.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<LiveDatabase> db;
    if (c.database) db.emplace(layout_.database_path());

    std::vector<std::string> events;
    FakeProcesses processes;
    processes.events = &events;
    processes.stop_fails = c.stop_fails;
    FakeExit exit;
    exit.events = &events;
    ServerSupervisor supervisor(layout_, processes);
    TaskRuntime runtime(1, 1);
    quit_with_backup(supervisor, runtime, exit, [&](std::string_view line) { events.emplace_back(line); });

    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "kill_all frankenphp");
    EXPECT_EQ(events[1], "is_running");
    EXPECT_TRUE(events[2].starts_with(c.line_prefix)) << events[2];
    EXPECT_EQ(events[3], "exit 0");
    auto backups = names_in(layout_.backups_dir());
    if (c.files.empty()) {
      EXPECT_TRUE(backups.empty());
    } else {
      ASSERT_EQ(backups.size(), 1u);
      const fs::path folder = layout_.backups_dir() / *backups.begin();
      EXPECT_EQ(events[2], "[backup] sauvegarde creee : " + folder.string());
      auto files = names_in(folder);
      files.erase("molavestra.db-shm");  // present or not, depending on SQLite's timing
      EXPECT_EQ(files, c.files);
    }
  }
}

TEST_F(StorageTest, QuitEndsTheProcessWhenTheEventLoopCannotBeReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> events;
        FakeProcesses processes;
        processes.events = &events;
        FakeExit exit;
        exit.events = &events;
        exit.delivered = false;
        ServerSupervisor supervisor(layout_, processes);
        TaskRuntime runtime(1, 1);
        quit_with_backup(supervisor, runtime, exit, stderr_line_sink());
        std::fputs("still running after the quit sequence\n", stderr);
        std::abort();
      },
      ::testing::ExitedWithCode(0), "\\[backup\\] echec : Base absente : aucune sauvegarde effectuee\\.");
}

TEST(LocalTime, FormatsWithTheMachineRules) {
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 7} + std::chrono::hours{18} +
                    std::chrono::minutes{5} + std::chrono::seconds{9};
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(format_local_time(when, "%Y-%m-%d_%H-%M-%S"), "2024-03-07_18-05-09");
  ::setenv("TZ", "Europe/Paris", 1);
  EXPECT_EQ(format_local_time(when, "%Y-%m-%d_%H-%M-%S"), "2024-03-07_19-05-09");
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace molavestra
