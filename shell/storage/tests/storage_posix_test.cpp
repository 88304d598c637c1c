// The storage rules where only a POSIX system sets the scene: modes, symbolic links,
// a full disk, a failing fsync, the TZ variable.
#include "storage_fixture.h"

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

using namespace storage_testing;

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
