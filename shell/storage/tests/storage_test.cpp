// Data folder preparation, backups and the quit sequence, on real files in a
// temporary program-data root and installation.
#include "storage/storage.h"

#include "fake_layout_environment.h"
#include "fake_process_control.h"
#include "platform/local_time.h"
#include "platform/process_control.h"
#include "temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

// Every fsync of this test program passes through here: a flush cannot be seen on a
// disk that keeps running, nor made to fail on demand. While `recording`, each call is
// logged with the path of what it flushes; a call on the path `failing` fails as a
// failing disk would.
namespace flush_probe {
std::mutex mutex;
bool recording = false;
std::vector<std::string> log;
std::string failing;
}  // namespace flush_probe

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  char target[4096];
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  const std::string path(target, size > 0 ? static_cast<std::size_t>(size) : 0);
  {
    std::lock_guard lock(flush_probe::mutex);
    if (flush_probe::recording) flush_probe::log.push_back("fsync " + path);
    if (!flush_probe::failing.empty() && path == flush_probe::failing) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace molavestra {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// A real SQLite base with `rows` rows in a table and its index.
void make_database(const fs::path& path, int rows = 10) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "BEGIN; CREATE TABLE patients(id INTEGER PRIMARY KEY, nom TEXT); CREATE INDEX patients_nom ON patients(nom);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO patients(nom) SELECT hex(randomblob(24)) FROM n; COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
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
    // Tables of cases call SetUp() again: the same folder, emptied.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) fs::remove_all(entry.path());
    base_ = tmp_.path();
    install_ = base_ / "install";
    write_file(install_ / "bin" / "frankenphp", "#!/bin/sh\n");
    env_.real_file_system = true;
    env_.program = install_ / "molavestra-viza";
    env_.set("PROGRAMDATA", (base_ / "pd").string());
  }

  fs::path seed() const { return InstallLayout::seed_database_path(install_); }

  test::TempDir tmp_;
  fs::path base_;
  fs::path install_;
  test::FakeLayoutEnvironment env_;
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

TEST_F(StorageTest, WorkingDatabaseIsWritableByWhoeverMayWriteTheDataFolder) {
  // The installed seed is rw-r--r--; a machine's users share a group-writable data root.
  struct Case {
    fs::perms data_folder;
    fs::perms database;
  };
  const fs::perms seed_mode =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const Case& c :
       {Case{fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec,
             seed_mode | fs::perms::group_write},
        Case{fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, seed_mode}}) {
    fs::remove_all(base_ / "pd");
    write_file(seed(), "seed");
    fs::permissions(seed(), seed_mode);
    fs::create_directories(layout_.data_dir());
    fs::permissions(layout_.data_dir(), c.data_folder);
    ASSERT_TRUE(prepare_storage(layout_));
    EXPECT_EQ(fs::status(layout_.database_path()).permissions(), c.database)
        << "data folder " << static_cast<int>(c.data_folder);
  }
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
  EXPECT_TRUE(std::regex_match(only_db->folder.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  EXPECT_EQ(names_in(only_db->folder), std::set<std::string>{"molavestra.db"});

  write_file(layout_.database_path().string() + "-wal", "wal frames");
  write_file(layout_.database_path().string() + "-shm", "shared memory");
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
    EXPECT_TRUE(left.contains(backup->folder.filename().string())) << "the new backup is among the kept";
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(left.contains(made[i]), i >= c.removed_oldest) << made[i];
  }
}

TEST_F(StorageTest, PruningCountsOnlyFoldersAndSortsNamesByBytes) {
  make_database(layout_.database_path());
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(layout_.backups_dir() /
                           ("2021-05-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "_10-00-00"));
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
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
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
  EXPECT_FALSE(backup->damage) << *backup->damage;
  EXPECT_EQ(names_in(backup->folder), std::set<std::string>{"molavestra.db"}) << "no -wal/-shm beside a snapshot";
  EXPECT_EQ(query_one(backup->folder / "molavestra.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_one(backup->folder / "molavestra.db", "SELECT count(*) FROM patients"), "200");
}

const char* const kStamp = "%Y-%m-%d_%H-%M-%S";

// 30 old backup folders, each holding a file.
void make_old_backups(const fs::path& backups) {
  for (int i = 10; i < 40; ++i)
    write_file(backups / ("2022-01-01_00-00-" + std::to_string(i)) / "molavestra.db", "old");
}

std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    contents[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? read_file(entry.path()) : "";
  }
  return contents;
}

TEST_F(StorageTest, BackupFollowsNoLinkPlantedInItsPlace) {
  const auto when = std::chrono::system_clock::now();
  const std::string stamp = format_local_time(when, kStamp);
  const fs::path backups = layout_.backups_dir();
  const fs::path elsewhere = base_ / "elsewhere";  // what the links point to
  const std::string folder_error = "Creation du dossier de sauvegarde : ";
  struct Case {
    const char* name;
    std::string planted;  // path of the link, under the backups folder ("" for the folder itself)
    bool to_folder;       // the link points to a folder (else to a file)
    std::string error;
    ServerActivity activity;
  };
  const Case cases[] = {
      {"backups folder", "", true, folder_error, ServerActivity::stopped},
      {"time-stamped folder", stamp, true, folder_error, ServerActivity::stopped},
      {"database copy", stamp + "/molavestra.db", false, "Copie de la base : ", ServerActivity::stopped},
      {"database copy, snapshot", stamp + "/molavestra.db", false,
       "Copie de la base : ", ServerActivity::may_be_writing},
      {"-wal copy", stamp + "/molavestra.db-wal", false,
       "Copie de la base : molavestra.db-wal : ", ServerActivity::stopped},
      {"-shm copy", stamp + "/molavestra.db-shm", false,
       "Copie de la base : molavestra.db-shm : ", ServerActivity::stopped},
      {"journal beside a snapshot", stamp + "/molavestra.db-journal", false,
       "Copie de la base : molavestra.db-journal : ", ServerActivity::may_be_writing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LiveDatabase live(layout_.database_path());
    ASSERT_TRUE(fs::exists(layout_.database_path().string() + "-wal"));
    if (c.to_folder) {
      make_old_backups(elsewhere);  // 30 folders there: a backup there would prune one
    } else {
      write_file(elsewhere / "victim", "not to be overwritten");
    }
    const fs::path link = c.planted.empty() ? backups : backups / c.planted;
    if (!c.planted.empty()) make_old_backups(backups);
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.to_folder ? elsewhere : elsewhere / "victim", link);
    const auto target_before = contents_of(elsewhere);
    const auto backups_before = contents_of(backups);

    auto made = create_backup(layout_, c.activity, when);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    EXPECT_EQ(contents_of(elsewhere), target_before) << "the link's target is untouched";
    EXPECT_EQ(contents_of(backups), backups_before) << "nothing left behind, nothing pruned";
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST_F(StorageTest, PruningRemovesALinkButNotWhatItPointsTo) {
  make_database(layout_.database_path());
  make_old_backups(layout_.backups_dir());
  write_file(base_ / "elsewhere" / "keep.txt", "outside the backups");
  fs::create_directory_symlink(base_ / "elsewhere", layout_.backups_dir() / "0000-link");  // sorts first

  auto made = create_backup(layout_);
  ASSERT_TRUE(made);
  const auto left = names_in(layout_.backups_dir());
  EXPECT_EQ(left.size(), 30u);
  EXPECT_FALSE(left.contains("0000-link"));
  EXPECT_FALSE(left.contains("2022-01-01_00-00-10"));
  EXPECT_EQ(read_file(base_ / "elsewhere" / "keep.txt"), "outside the backups");
}

TEST_F(StorageTest, BackupThatRunsOutOfSpaceLeavesNothingAndPrunesNothing) {
  // The program-data root on a small file system: the base fits, its copy does not.
  const fs::path root = base_ / "pd";
  fs::create_directories(root);
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1536k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  make_database(layout_.database_path(), 12000);
  ASSERT_GT(fs::file_size(layout_.database_path()), 1024u * 1024u);
  for (int i = 10; i < 40; ++i)
    fs::create_directories(layout_.backups_dir() / ("2022-01-01_00-00-" + std::to_string(i)));
  const auto before = names_in(layout_.backups_dir());

  for (auto activity : {ServerActivity::stopped, ServerActivity::may_be_writing}) {
    auto made = create_backup(layout_, activity);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Copie de la base : ")) << made.error();
    EXPECT_EQ(names_in(layout_.backups_dir()), before) << "no partial copy left, none of the 30 removed";
  }
}

// Overwrites 4 KiB at `offset` with a pattern, as a failing disk or a stray write would.
void damage(const fs::path& path, std::uintmax_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  const std::string garbage(4096, '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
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
    after.erase(made->folder.filename().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(names_in(made->folder), std::set<std::string>{"molavestra.db"});
    if (c.header || c.activity == ServerActivity::stopped) {
      EXPECT_TRUE(read_file(made->folder / "molavestra.db") == read_file(database)) << "copied as it is";
    }
  }
}

// A stop that the system refuses leaves the server running.
void refuse_stop(test::FakeProcessControl& processes) {
  processes.running = true;
  processes.kill = std::unexpected(KillFailure{false, "Operation not permitted"});
}

struct FakeExit {
  bool delivered = true;
  std::vector<std::string>* events = nullptr;
  bool operator()(int code) const {
    events->push_back("exit " + std::to_string(code));
    return delivered;
  }
};

struct QuitRun {
  std::vector<std::string> events;
  fs::path backups;
};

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
    EXPECT_EQ(events[0], "kill_all frankenphp");
    EXPECT_EQ(events[1], "is_running frankenphp");
    EXPECT_TRUE(events[2].starts_with(c.line_prefix)) << events[2];
    EXPECT_EQ(events[3], "exit 0");
    auto backups = names_in(layout_.backups_dir());
    if (c.files.empty()) {
      EXPECT_TRUE(backups.empty());
    } else {
      ASSERT_EQ(backups.size(), 1u);
      const fs::path folder = layout_.backups_dir() / *backups.begin();
      if (c.base == Base::damaged) {
        // What SQLite's check found follows the path, in brackets.
        EXPECT_TRUE(events[2].starts_with(c.line_prefix + folder.string() + " (Page ")) << events[2];
        EXPECT_TRUE(events[2].ends_with(")")) << events[2];
      } else {
        EXPECT_EQ(events[2], c.line_prefix + folder.string());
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

class FlushTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    std::lock_guard lock(flush_probe::mutex);
    flush_probe::recording = true;
    flush_probe::log.clear();
    flush_probe::failing.clear();
  }
  void TearDown() override {
    {
      std::lock_guard lock(flush_probe::mutex);
      flush_probe::recording = false;
      flush_probe::failing.clear();
    }
    StorageTest::TearDown();
  }
  static std::vector<std::string> log() {
    std::lock_guard lock(flush_probe::mutex);
    return flush_probe::log;
  }
};

TEST_F(FlushTest, BackupIsOnDiskBeforeItsLineIsWritten) {
  for (const bool stop_fails : {false, true}) {  // files copied, or a snapshot through SQLite
    SCOPED_TRACE(stop_fails ? "snapshot" : "copy");
    SetUp();
    LiveDatabase live(layout_.database_path());
    std::vector<std::string> events;
    test::FakeProcessControl processes(events);
    if (stop_fails) refuse_stop(processes);
    FakeExit exit;
    exit.events = &events;
    ServerSupervisor supervisor(layout_, processes);
    TaskRuntime runtime(1, 1);
    quit_with_backup(supervisor, runtime, exit, [](std::string_view line) {
      std::lock_guard lock(flush_probe::mutex);
      flush_probe::log.emplace_back(line);
    });

    const auto flushes = log();
    ASSERT_FALSE(flushes.empty());
    ASSERT_TRUE(flushes.back().starts_with("[backup] sauvegarde creee : ")) << flushes.back();
    const fs::path folder = flushes.back().substr(std::string("[backup] sauvegarde creee : ").size());
    const fs::path backups = fs::canonical(layout_.backups_dir());
    std::vector<std::string> needed = {"fsync " + (backups / folder.filename() / "molavestra.db").string(),
                                       "fsync " + (backups / folder.filename()).string(), "fsync " + backups.string(),
                                       "fsync " + backups.parent_path().string()};  // the backups folder is new
    if (!stop_fails) needed.push_back("fsync " + (backups / folder.filename() / "molavestra.db-wal").string());
    for (const auto& flush : needed) {
      EXPECT_NE(std::find(flushes.begin(), flushes.end() - 1, flush), flushes.end() - 1) << flush;
    }
  }
}

TEST_F(FlushTest, AFlushThatFailsIsAFailedBackupThatLeavesNothing) {
  const auto when = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string failing;  // under the backups folder
    ServerActivity activity;
    std::string error;
  };
  const std::string stamp = format_local_time(when, kStamp);
  const Case cases[] = {
      {"copied database", stamp + "/molavestra.db", ServerActivity::stopped, "Copie de la base : Input/output error"},
      {"snapshot", stamp + "/molavestra.db", ServerActivity::may_be_writing, "Copie de la base : Input/output error"},
      {"new folder", stamp, ServerActivity::stopped, "Creation du dossier de sauvegarde : Input/output error"},
      {"backups folder", "", ServerActivity::stopped, "Creation du dossier de sauvegarde : Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_database(layout_.database_path());
    make_old_backups(layout_.backups_dir());
    const auto before = contents_of(layout_.backups_dir());
    {
      std::lock_guard lock(flush_probe::mutex);
      flush_probe::failing = (fs::canonical(layout_.backups_dir()) / c.failing).string();
      if (c.failing.empty()) flush_probe::failing.pop_back();  // no trailing separator
    }
    auto made = create_backup(layout_, c.activity, when);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    EXPECT_EQ(contents_of(layout_.backups_dir()), before) << "nothing left behind, nothing pruned";
  }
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
