// Data folder preparation, backups and the quit sequence, on real files in a
// temporary program-data root and installation.
#include "storage_fixture.h"

#include "platform/open_folder.h"
#include "server/testing/recording_server_clock.h"

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

namespace molavestra {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The database is copied from the seed only when nothing stands at its path: a first run copies
// it, a second run keeps the practice data even though the seed changed, and after the user
// deletes the database the next run copies the newer seed.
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

// Each case starts again from a fresh fixture through SetUp(), arranges its files, then checks the
// result and exactly which entries the data folder holds afterwards.
TEST_F(StorageTest, PrepareStorageOutcomes) {
  const std::string missing = "Base initiale introuvable (htdocs/app/db/molavestra.db). Installation incomplete.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // With no value here, prepare_storage must succeed.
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
      // A message ending in a space is only the fixed start, so the whole error must be longer
      // than it. A full message such as `missing` ends in a period, so the bound is 0 and any
      // non-empty error passes.
      EXPECT_GT(result.error().size(), c.error->back() == ' ' ? c.error->size() : 0) << "the system's text follows";
    } else {
      EXPECT_TRUE(result);
    }
    // The data folder is expected to exist whatever the outcome, even when the seed is missing.
    EXPECT_TRUE(fs::is_directory(layout_.data_dir()));
    EXPECT_EQ(names_in(layout_.data_dir()), c.data_folder);
  }

  // A regular file at base_/"pd" blocks the creation of the data folder beneath it, so preparation
  // fails before any copy.
  SetUp();
  write_file(base_ / "pd", "a file where the root should be");
  auto blocked = prepare_storage(layout_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Creation du dossier data : ")) << blocked.error();
  EXPECT_FALSE(fs::exists(layout_.database_path()));
}

// The first backup has only the main file to copy. The second one adds the -wal and -shm files,
// and the backups folder is removed first so that this backup must also create it again.
TEST_F(StorageTest, BackupCopiesTheDatabaseWithItsCompanionsWhenPresent) {
  write_file(layout_.database_path(), "main file");
  auto only_db = create_backup(layout_);
  ASSERT_TRUE(only_db) << only_db.error();
  EXPECT_EQ(only_db->folder.parent_path(), layout_.backups_dir());
  // The folder name must be the fixed time stamp shape YYYY-MM-DD_HH-MM-SS and nothing more.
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

// A missing database gives an exact message and creates no backups folder. A file standing where
// the backups folder belongs gives the folder-creation error with the system's text after it.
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

// No SetUp() runs between cases, so the same 30 folders, named _00-00-10 to _00-00-39, serve both
// cases. Each case must leave the set of names exactly as it was.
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
    // This clears the previous case's folder before it is made again.
    fs::remove_all(layout_.database_path());
    c.arrange();
    auto made = create_backup(layout_, c.activity);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Copie de la base : ")) << made.error();
    EXPECT_EQ(names_in(layout_.backups_dir()), before) << "no empty folder left, none of the 30 removed";
  }
}

// Expected removals for each case: 29 existing plus the new one makes 30, so nothing goes. 30 plus
// 1 is 31, so one goes. 45 plus 1 is 46, so the 16 oldest go.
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
      // The day is i % 28 + 1 and the hour is 8 + i / 28. So i=0 gives 2020-01-01_08-00-00, i=27
      // gives 2020-01-28_08-00-00, and i=28 gives 2020-01-01_09-00-00. Creation order is therefore
      // not age order.
      std::snprintf(name, sizeof name, "2020-01-%02d_%02d-00-00", i % 28 + 1, 8 + i / 28);
      fs::create_directories(layout_.backups_dir() / name);
      made.push_back(name);
    }
    // The fields have fixed widths, so sorting the strings puts them oldest first. The first
    // removed_oldest entries are then the ones expected to go.
    std::sort(made.begin(), made.end());
    auto backup = create_backup(layout_);
    ASSERT_TRUE(backup);
    auto left = names_in(layout_.backups_dir());
    // The new folder counts toward the cap of 30.
    EXPECT_EQ(left.size(), std::min<std::size_t>(30, made.size() + 1));
    EXPECT_FALSE(backup->damage) << *backup->damage;
    EXPECT_TRUE(left.contains(utf8_from_path(backup->folder.filename()))) << "the new backup is among the kept";
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(left.contains(made[i]), i >= c.removed_oldest) << made[i];
  }
}

// LiveDatabase leaves a -wal beside the base, and its content is expected to be 200 patients.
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

// For every case the backup is still made, the damage is reported on one non-empty line, and none
// of the 30 old folders is pruned.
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
    // The middle offset rounds half the size down to a 4096 multiple. For example, 1,500,000 bytes
    // gives 750,000, which rounds to 183 × 4096 = 749,568.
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
    // The byte-for-byte comparison is made only where files are copied. A snapshot made through
    // SQLite in the middle-pages case is not compared this way.
    if (c.header || c.activity == ServerActivity::stopped) {
      EXPECT_TRUE(read_file(made->folder / "molavestra.db") == read_file(database)) << "copied as it is";
    }
  }
}

// The fake process control, the recording clock, the line sink and the fake exit all append to one
// `events` log. This shows the order of stop, backup check, report line and exit.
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
    // The supervisor's pauses and probes go in the same log, without waiting them.
    const test::RecordingServerClock clock(test::RecordingServerClock::Connections::never_complete, events);
    ServerSupervisor supervisor(layout_, processes, stderr_line_sink(), clock);
    TaskRuntime runtime(1, 1);
    quit_with_backup(supervisor, runtime, exit, [&](std::string_view line) { events.emplace_back(line); });

    // Between the stop and the backup, the server's files are let go: 800 ms at least.
    const auto stop = std::ranges::find(events, "kill_all " + std::string(kServerProgramName));
    // If either event is missing, find returns the end. The assertion only checks that the stop
    // comes first, and the count of four events below catches anything else.
    const auto backup = std::ranges::find(events, "is_running " + std::string(kServerProgramName));
    ASSERT_LT(stop, backup);
    std::chrono::milliseconds paused{0};
    for (auto event = stop; event != backup; ++event) {
      // substr(6) skips the 6 characters of "pause ". So "pause 500" adds 500 ms.
      if (event->starts_with("pause ")) paused += std::chrono::milliseconds(std::stol(event->substr(6)));
    }
    EXPECT_GE(paused, 800ms);
    // With pauses and connection probes removed, only the four steps the quit sequence must take
    // in order remain.
    std::erase_if(
        events, [](const std::string& event) { return event.starts_with("pause ") || event.starts_with("connect "); });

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
        // The +3 covers " (" and ")", so some text must stand between the brackets.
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

// Names of folders at local times, from `first` every `step`, `count` of them.
std::vector<std::string> stamps(std::chrono::local_seconds first, std::chrono::seconds step, int count) {
  // Each stamp is split into its day and its time within that day. local_seconds carries no time
  // zone, so no conversion happens. For example, at(2026, 3, 15, 0) with a 10-minute step and i=7
  // gives "2026-03-15_01-10-00".
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const auto t = first + step * i;
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{t - day};
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02u-%02u_%02ld-%02ld-%02ld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    names.emplace_back(name);
  }
  return names;
}

// Builds a local wall-clock time. Hour and minute default to 0.
std::chrono::local_seconds at(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return std::chrono::local_days{std::chrono::year{y} / m / d} + std::chrono::hours{hour} +
         std::chrono::minutes{minute};
}

// The left vector is taken by value and appended to, so lists join in order without changing
// either argument.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only the exact shape with a real calendar date is accepted. 2024-02-29 falls in a leap year and
// is accepted, 2023-02-29 is not. Hour 24, minute 60 and second 60 are refused, as are a leading
// '+', a one-digit month, a space in place of '_', a trailing suffix and the names of work
// folders.
TEST(BackupNames, OnlyRealDatesAndTimesInTheFixedShapeAreBackups) {
  using namespace std::chrono;
  EXPECT_EQ(backup_time("2024-03-07_18-05-09"), local_days{2024y / 3 / 7} + 18h + 5min + 9s);
  EXPECT_EQ(backup_time("2024-02-29_23-59-59"), local_days{2024y / 2 / 29} + 23h + 59min + 59s);
  for (const char* other :
       {"archive", "0000", "", ".en-cours-2024-03-07_18-05-09-0123abcd", "2024-03-07_18-05-09-copie",
        "2024-03-07 18-05-09", "2024-3-07_18-05-09", "2023-02-29_10-00-00", "2024-13-01_10-00-00",
        "2024-00-10_10-00-00", "2024-04-31_10-00-00", "2024-03-07_24-00-00", "2024-03-07_18-60-00",
        "2024-03-07_18-05-60", "+024-03-07_18-05-09", "2024-03-07_18-05-0a"}) {
    EXPECT_FALSE(backup_time(other)) << other;
  }
}

// Every case runs against a fixed now of 2026-03-15 12:00. The function returns the names to
// remove, oldest first.
TEST(BackupNames, PruningRule) {
  using namespace std::chrono;
  const local_seconds now = at(2026, 3, 15, 12);
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::string just_made;
    std::vector<std::string> removed;  // oldest first
  };
  // These run from 2023-06-01 08:00 to 08:44, one per minute.
  const auto old = stamps(at(2023, 6, 1, 8), 1min, 45);  // 45 in one hour, years ago
  const auto today = stamps(at(2026, 3, 15, 0), 10min, 30);
  // Thirty days from 2099-01-01 onward, each far beyond the one-day tolerance for a fast clock.
  const auto future = stamps(at(2099, 1, 1), 24h, 30);
  // One at 08:00 and one at 09:00 of every day from 12 February to 14 March.
  const auto mornings = stamps(at(2026, 2, 12, 8), 24h, 31) + stamps(at(2026, 2, 12, 9), 24h, 31);
  // The first of every month from January 2025 to January 2026.
  const auto firsts = std::vector<std::string>{
      "2025-01-01_10-00-00", "2025-02-01_10-00-00", "2025-03-01_10-00-00", "2025-04-01_10-00-00", "2025-05-01_10-00-00",
      "2025-06-01_10-00-00", "2025-07-01_10-00-00", "2025-08-01_10-00-00", "2025-09-01_10-00-00", "2025-10-01_10-00-00",
      "2025-11-01_10-00-00", "2025-12-01_10-00-00", "2026-01-01_10-00-00"};
  // The 08:00 ones of the last 30 days (14 February to 14 March) and both of 12 and 13
  // February (February's newest is the 28th's): 29 + 4.
  std::vector<std::string> mornings_removed = {"2026-02-12_08-00-00", "2026-02-12_09-00-00", "2026-02-13_08-00-00",
                                               "2026-02-13_09-00-00"};
  // 2026 has no 29 February, so 14 February to 14 March at 08:00 is 15 + 14 = 29 names.
  for (const auto& name : stamps(at(2026, 2, 14, 8), 24h, 29)) mornings_removed.push_back(name);
  // The concatenated list is not in age order. A string sort puts these fixed-shape names in time
  // order, as the result is expected to be.
  std::sort(mornings_removed.begin(), mornings_removed.end());

  // In the clock-went-back case there are 45 old folders plus the 2020 one just made, 46 in all.
  // The one just made is kept even though it is the oldest, so the 15 oldest of `old` go instead.
  const Case cases[] = {
      {"30 or fewer: nothing", std::vector<std::string>(old.begin(), old.begin() + 30), old[29], {}},
      {"45 in one old hour: the 15 oldest", old, old[44], std::vector<std::string>(old.begin(), old.begin() + 15)},
      {"30 planted far in the future count for nothing",
       future + std::vector<std::string>(old.begin(), old.begin() + 30),
       old[29],
       {}},
      {"the future ones are never removed either", future + old, old[44],
       std::vector<std::string>(old.begin(), old.begin() + 15)},
      {"up to a day ahead counts (a clock a little fast); later does not",
       std::vector<std::string>(old.begin(), old.begin() + 30) +
           std::vector<std::string>{"2026-03-16_11-59-59", "2026-03-16_12-00-01"},
       "2026-03-16_11-59-59",
       {old[0]}},
      {"newest of each of the last 30 days, of each of the last 12 months", today + mornings + firsts, today[29],
       std::vector<std::string>{"2025-01-01_10-00-00", "2025-02-01_10-00-00", "2025-03-01_10-00-00"} +
           mornings_removed},
      {"the one just made stays, even when the clock went back", old + std::vector<std::string>{"2020-01-01_00-00-00"},
       "2020-01-01_00-00-00", std::vector<std::string>(old.begin(), old.begin() + 15)},
      {"anything else is left alone",
       std::vector<std::string>(old.begin(), old.begin() + 31) +
           std::vector<std::string>{"0000", "archive", ".en-cours-x", "2023-06-01_07-00-00-copie",
                                    "2023-02-30_00-00-00"},
       old[30],
       {old[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backups_to_prune(c.folders, now, c.just_made), c.removed);
  }
}

// The fixture holds 30 dated folders, a work folder left with a partial copy, and a work folder
// held open through make_folder_in_use. The backup must remove only the first of the two work
// folders.
TEST_F(StorageTest, LeftoversOfKilledBackupsGoUnlessInUseAndAreNeverCounted) {
  make_database(layout_.database_path());
  make_old_backups(layout_.backups_dir());
  // Left by a backup that was killed, with part of a copy in it.
  write_file(layout_.backups_dir() / ".en-cours-2024-01-01_00-00-00-0123456789abcdef" / "molavestra.db", "partial");
  // Another backup still being made (another program, another thread).
  auto backups = OpenFolder::open(layout_.backups_dir());
  ASSERT_TRUE(backups) << backups.error();
  auto in_use = backups->make_folder_in_use(".en-cours-2024-01-01_00-00-01-fedcba9876543210");
  ASSERT_TRUE(in_use) << in_use.error();
  ASSERT_TRUE(in_use->create_file("molavestra.db"));

  auto made = create_backup(layout_);
  ASSERT_TRUE(made) << made.error();
  const auto left = names_in(layout_.backups_dir());
  EXPECT_FALSE(left.contains(".en-cours-2024-01-01_00-00-00-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(layout_.backups_dir() / ".en-cours-2024-01-01_00-00-01-fedcba9876543210" / "molavestra.db"));
  // 30 old ones and the new one: the oldest goes, whatever else is there.
  EXPECT_EQ(left.size(), 31u);
  EXPECT_FALSE(left.contains("2022-01-01_00-00-10"));
  EXPECT_TRUE(left.contains(utf8_from_path(made->folder.filename())));

  // Let go, it is a leftover like any other.
  { const OpenFolder released = std::move(*in_use); }
  ASSERT_TRUE(
      create_backup(layout_, ServerActivity::stopped, std::chrono::system_clock::now() + std::chrono::hours(1)));
  EXPECT_FALSE(names_in(layout_.backups_dir()).contains(".en-cours-2024-01-01_00-00-01-fedcba9876543210"));
}

// All three backups are given the same `when`, so each takes the next free second: when, when+1s
// and when+2s. One row is inserted before each later round, so they hold 10, 11 and 12 rows. The
// third one goes through the may_be_writing path.
TEST_F(StorageTest, BackupsInOneSecondKeepEveryEarlierCopy) {
  make_database(layout_.database_path(), 10);
  const auto when = std::chrono::system_clock::now();
  std::vector<fs::path> folders;
  for (int round = 0; round < 3; ++round) {
    // The base changes between the backups: each keeps its own state.
    if (round > 0) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(utf8_from_path(layout_.database_path()).c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "INSERT INTO patients(nom) VALUES ('nouveau')", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    auto made = create_backup(layout_, round == 2 ? ServerActivity::may_be_writing : ServerActivity::stopped, when);
    ASSERT_TRUE(made) << made.error();
    folders.push_back(made->folder);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(folders[round], layout_.backups_dir() / format_local_time(when + std::chrono::seconds(round), kStamp))
        << "the next free second";
    EXPECT_EQ(query_one(folders[round] / "molavestra.db", "SELECT count(*) FROM patients"), std::to_string(10 + round));
  }
  EXPECT_EQ(names_in(layout_.backups_dir()).size(), 3u);
}

// With a page cache of 5 pages, the UPDATE writes pages into the base file before the commit. Once
// committed, the even ids are gone and every name is 'x'. So 3000 rows become 1500, and min || max
// gives "xx".
TEST_F(StorageTest, SnapshotWaitsForAWriterAndTakesWhatItCommitted) {
  // A writer holds the base in the middle of a write transaction (rollback journal),
  // its changed pages already in the base file; it commits a while after the backup
  // started. Copying the files meanwhile would catch half of the write.
  struct Case {
    const char* name;
    ServerActivity activity;
  };
  const Case cases[] = {
      {"server may be writing", ServerActivity::may_be_writing},
      {"server said stopped, a journal beside the base", ServerActivity::stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_database(layout_.database_path(), 3000);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(utf8_from_path(layout_.database_path()).c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA journal_mode=DELETE; PRAGMA cache_size=5; BEGIN;"
                           "UPDATE patients SET nom = 'x'; DELETE FROM patients WHERE id % 2 = 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
    ASSERT_TRUE(fs::exists(with_suffix(layout_.database_path(), "-journal")));

    // The backup runs on its own thread while this thread waits 300 ms and then commits.
    // backup.get() blocks until the backup returns.
    auto backup = std::async(std::launch::async, [&] { return create_backup(layout_, c.activity); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
    sqlite3_close(writer);

    auto made = backup.get();
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(made->damage) << *made->damage;
    EXPECT_EQ(names_in(made->folder), std::set<std::string>{"molavestra.db"});
    EXPECT_EQ(query_one(made->folder / "molavestra.db", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_one(made->folder / "molavestra.db", "SELECT count(*) || ' ' || min(nom) || max(nom) FROM patients"),
              "1500 xx");
  }
}

// The "threadsafe" death test style runs the statement in a freshly started copy of the test
// program. Because delivered is false, the exit cannot be delivered, and quit_with_backup must end
// the process itself with status 0. Reaching abort() would give another status and fail the test.
// The fresh fixture has no database, so the line on stderr reports "Base absente".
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
