// Data folder preparation, backups and the quit sequence, on real files in a
// temporary program-data root and installation.
#include "storage_fixture.h"

#include <functional>
#include <optional>
#include <regex>

namespace molavestra {
namespace {

using namespace storage_testing;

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
      {"seed that cannot be copied", [&] { fs::create_directories(seed()); }, "Copie de la base seed : ", {}},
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
  EXPECT_EQ(only_db->folder.parent_path(), layout_.backups_dir());
  EXPECT_TRUE(
      std::regex_match(utf8_from_path(only_db->folder.filename()), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  EXPECT_EQ(names_in(only_db->folder), std::set<std::string>{"molavestra.db"});

  write_file(with_suffix(layout_.database_path(), "-wal"), "wal frames");
  write_file(with_suffix(layout_.database_path(), "-shm"), "shared memory");
  fs::remove_all(layout_.backups_dir());
  auto full = create_backup(layout_);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(names_in(full->folder), (std::set<std::string>{"molavestra.db", "molavestra.db-wal", "molavestra.db-shm"}));
  EXPECT_EQ(read_file(full->folder / "molavestra.db"), "main file");
  EXPECT_EQ(read_file(full->folder / "molavestra.db-wal"), "wal frames");
  EXPECT_EQ(read_file(full->folder / "molavestra.db-shm"), "shared memory");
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
  for (int i = 10; i < 40; ++i)
    fs::create_directories(layout_.backups_dir() / ("2022-01-01_00-00-" + std::to_string(i)));
  const auto before = names_in(layout_.backups_dir());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ServerActivity activity;
  };
  const Case cases[] = {
      {"a folder in the database's place", [&] { fs::create_directories(layout_.database_path()); },
       ServerActivity::stopped},
      {"a folder in the database's place, server still running: no snapshot, no copy",
       [&] { fs::create_directories(layout_.database_path()); }, ServerActivity::may_be_writing},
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
    std::vector<std::string> made;
    make_database(layout_.database_path());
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
    EXPECT_FALSE(backup->damage) << *backup->damage;
    EXPECT_TRUE(left.contains(utf8_from_path(backup->folder.filename()))) << "the new backup is among the kept";
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(left.contains(made[i]), i >= c.removed_oldest) << made[i];
  }
}

TEST_F(StorageTest, BackupOfADatabaseThatMayStillBeWrittenIsOneConsistentSnapshot) {
  LiveDatabase live(layout_.database_path());
  ASSERT_TRUE(fs::exists(with_suffix(layout_.database_path(), "-wal")));

  auto backup = create_backup(layout_, ServerActivity::may_be_writing);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(backup->damage) << *backup->damage;
  EXPECT_EQ(names_in(backup->folder), std::set<std::string>{"molavestra.db"}) << "no -wal/-shm beside a snapshot";
  EXPECT_EQ(query_one(backup->folder / "molavestra.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_one(backup->folder / "molavestra.db", "SELECT count(*) FROM patients"), "200");
}

TEST_F(StorageTest, DamagedBaseIsSavedAndSaidAndPrunesNothing) {
  struct Case {
    const char* name;
    bool header;  // the first 4 KiB, else the middle of the file
    ServerActivity activity;
  };
  const Case cases[] = {
      {"middle pages, server stopped: files copied", false, ServerActivity::stopped},
      {"middle pages, server still running: snapshot", false, ServerActivity::may_be_writing},
      {"header, server still running: SQLite cannot read it, the files are copied", true,
       ServerActivity::may_be_writing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path database = layout_.database_path();
    make_database(database, 20000);
    const auto size = fs::file_size(database);
    ASSERT_GT(size, 1024u * 1024u);
    damage(database, c.header ? 0 : size / 2 / 4096 * 4096);
    for (int i = 10; i < 40; ++i)
      fs::create_directories(layout_.backups_dir() / ("2022-01-01_00-00-" + std::to_string(i)));
    const auto before = names_in(layout_.backups_dir());

    auto made = create_backup(layout_, c.activity);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->damage) << "the quick check finds the damage";
    EXPECT_FALSE(made->damage->empty());
    EXPECT_EQ(made->damage->find('\n'), std::string::npos) << *made->damage;
    auto after = names_in(layout_.backups_dir());
    EXPECT_EQ(after.size(), 31u) << "none of the 30 removed";
    after.erase(utf8_from_path(made->folder.filename()));
    EXPECT_EQ(after, before);
    EXPECT_EQ(names_in(made->folder), std::set<std::string>{"molavestra.db"});
    if (c.header || c.activity == ServerActivity::stopped) {
      EXPECT_TRUE(read_file(made->folder / "molavestra.db") == read_file(database)) << "copied as it is";
    }
  }
}

TEST_F(StorageTest, QuitSequenceStopsBacksUpReportsOneLineThenExits) {
  enum class Base { none, live, damaged };
  struct Case {
    const char* name;
    Base base;
    bool stop_fails;
    std::string line_prefix;  // before the folder's path, when a folder is made
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"backup made", Base::live, false, "[backup] sauvegarde creee : ", {"molavestra.db", "molavestra.db-wal"}},
      {"stop refused: snapshot through SQLite", Base::live, true, "[backup] sauvegarde creee : ", {"molavestra.db"}},
      {"no database", Base::none, false, "[backup] echec : Base absente : aucune sauvegarde effectuee.", {}},
      {"damaged base", Base::damaged, false, "[backup] base endommagee, copie gardee : ", {"molavestra.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<LiveDatabase> db;
    if (c.base == Base::live) db.emplace(layout_.database_path());
    if (c.base == Base::damaged) {
      make_database(layout_.database_path(), 20000);
      damage(layout_.database_path(), fs::file_size(layout_.database_path()) / 2 / 4096 * 4096);
    }

    std::vector<std::string> events;
    test::FakeProcessControl processes(events);
    if (c.stop_fails) refuse_stop(processes);
    FakeExit exit;
    exit.events = &events;
    ServerSupervisor supervisor(layout_, processes);
    TaskRuntime runtime(1, 1);
    quit_with_backup(supervisor, runtime, exit, [&](std::string_view line) { events.emplace_back(line); });

    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "kill_all " + std::string(kServerProgramName));
    EXPECT_EQ(events[1], "is_running " + std::string(kServerProgramName));
    EXPECT_TRUE(events[2].starts_with(c.line_prefix)) << events[2];
    EXPECT_EQ(events[3], "exit 0");
    auto backups = names_in(layout_.backups_dir());
    if (c.files.empty()) {
      EXPECT_TRUE(backups.empty());
    } else {
      ASSERT_EQ(backups.size(), 1u);
      const fs::path folder = layout_.backups_dir() / *backups.begin();
      if (c.base == Base::damaged) {
        // What SQLite's check found follows the path, in brackets (its wording varies
        // with SQLite's version).
        EXPECT_TRUE(events[2].starts_with(c.line_prefix + utf8_from_path(folder) + " (")) << events[2];
        EXPECT_GT(events[2].size(), c.line_prefix.size() + utf8_from_path(folder).size() + 3) << events[2];
        EXPECT_TRUE(events[2].ends_with(")")) << events[2];
      } else {
        EXPECT_EQ(events[2], c.line_prefix + utf8_from_path(folder));
      }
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
        test::FakeProcessControl processes(events);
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
}  // namespace
}  // namespace molavestra
