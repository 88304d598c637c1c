// The storage rules where only a POSIX system sets the scene: modes, symbolic links,
// a full disk, a failing fsync, the TZ variable.
#include "storage_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

// Every fsync and rename of this test program passes through here: a flush cannot be
// seen on a disk that keeps running, nor made to fail on demand. While `recording`,
// each call is logged with the paths it works on; an fsync of a path that `failing`
// matches fails as a failing disk would; one of a path that `stalling` matches never
// returns (a backup killed while it writes), after a byte to `stalled_fd`.
namespace molavestra::test::flush_probe {
std::mutex mutex;
bool recording = false;
std::vector<std::string> log;
std::optional<std::regex> failing;
std::optional<std::regex> stalling;
int stalled_fd = -1;
}  // namespace molavestra::test::flush_probe

namespace {
std::string path_of_fd(int fd) {
  char target[4096];
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return std::string(target, size > 0 ? static_cast<std::size_t>(size) : 0);
}
}  // namespace

extern "C" int fsync(int fd) {
  namespace flush_probe = molavestra::test::flush_probe;
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  const std::string path = path_of_fd(fd);
  {
    std::lock_guard lock(flush_probe::mutex);
    if (flush_probe::recording) flush_probe::log.push_back("fsync " + path);
    if (flush_probe::failing && std::regex_match(path, *flush_probe::failing)) {
      errno = EIO;
      return -1;
    }
    if (flush_probe::stalling && std::regex_match(path, *flush_probe::stalling)) {
      (void)!::write(flush_probe::stalled_fd, "s", 1);
      for (;;) ::pause();
    }
  }
  return real(fd);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  namespace flush_probe = molavestra::test::flush_probe;
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Renameat2>(::dlsym(RTLD_NEXT, "renameat2"));
  {
    std::lock_guard lock(flush_probe::mutex);
    if (flush_probe::recording) {
      flush_probe::log.push_back("rename " + path_of_fd(from_dir) + "/" + from + " " + path_of_fd(to_dir) + "/" + to);
    }
  }
  return real(from_dir, from, to_dir, to, flags);
}

namespace molavestra {
namespace {

using namespace test;

// `text` as a regular expression that matches it alone.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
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

TEST_F(StorageTest, PruningCountsOnlyTimeStampedFolders) {
  make_database(layout_.database_path());
  for (int i = 1; i <= 30; ++i) {
    fs::create_directories(layout_.backups_dir() /
                           ("2021-05-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "_10-00-00"));
  }
  // None of these is a backup's name: not counted, never removed.
  for (const char* other :
       {"archive", "0000", "2021-05-00_10-00-00", "2021-04-31_10-00-00", "2021-05-01_10-00-00-copie"})
    fs::create_directories(layout_.backups_dir() / other);
  write_file(layout_.backups_dir() / "notes.txt", "not a backup");
  fs::create_directory_symlink(layout_.backups_dir() / "archive", layout_.backups_dir() / "zz-link");

  auto backup = create_backup(layout_);
  ASSERT_TRUE(backup);
  auto left = names_in(layout_.backups_dir());
  // 30 time-stamped folders + the new one: the oldest goes.
  EXPECT_FALSE(left.contains("2021-05-01_10-00-00"));
  EXPECT_TRUE(left.contains("2021-05-02_10-00-00"));
  for (const char* kept : {"archive", "0000", "2021-05-00_10-00-00", "2021-04-31_10-00-00", "2021-05-01_10-00-00-copie",
                           "notes.txt", "zz-link"})
    EXPECT_TRUE(left.contains(kept)) << kept;
  EXPECT_TRUE(fs::is_directory(layout_.backups_dir() / "archive")) << "the link's target survives";
}

TEST_F(StorageTest, BackupFollowsNoLinkPlantedInItsPlace) {
  const auto when = std::chrono::system_clock::now();
  const std::string stamp = format_local_time(when, kStamp);
  const std::string next_second = format_local_time(when + std::chrono::seconds(1), kStamp);
  const fs::path backups = layout_.backups_dir();
  const fs::path elsewhere = base_ / "elsewhere";  // what the links point to
  const std::string folder_error = "Creation du dossier de sauvegarde : ";
  struct Case {
    const char* name;
    std::string planted;  // path of the link, under the backups folder ("" for the folder itself)
    bool to_folder;       // the link points to a folder (else to a file)
    std::string error;    // "" : the backup is made, in a folder of its own
    ServerActivity activity;
  };
  // The copy is made in a new folder of its own, then named: a link in the place of
  // the time-stamped folder, or in it, only takes that name away.
  const Case cases[] = {
      {"backups folder", "", true, folder_error, ServerActivity::stopped},
      {"time-stamped folder", stamp, true, "", ServerActivity::stopped},
      {"database copy", stamp + "/molavestra.db", false, "", ServerActivity::stopped},
      {"database copy, snapshot", stamp + "/molavestra.db", false, "", ServerActivity::may_be_writing},
      {"-wal copy", stamp + "/molavestra.db-wal", false, "", ServerActivity::stopped},
      {"-shm copy", stamp + "/molavestra.db-shm", false, "", ServerActivity::stopped},
      {"journal beside a snapshot", stamp + "/molavestra.db-journal", false, "", ServerActivity::may_be_writing},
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
    EXPECT_EQ(contents_of(elsewhere), target_before) << "the link's target is untouched";
    EXPECT_TRUE(fs::is_symlink(link));
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
      EXPECT_EQ(contents_of(backups), backups_before) << "nothing left behind, nothing pruned";
    } else {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(made->folder, backups / next_second);
      EXPECT_FALSE(fs::is_symlink(made->folder));
      EXPECT_EQ(query_one(made->folder / "molavestra.db", "SELECT count(*) FROM patients"), "200");
    }
  }
}

TEST_F(StorageTest, PruningRemovesALinkButNotWhatItPointsTo) {
  make_database(layout_.database_path());
  make_old_backups(layout_.backups_dir());
  write_file(base_ / "elsewhere" / "keep.txt", "outside the backups");
  // A link with a backup's name, older than all of them: removed itself.
  fs::create_directory_symlink(base_ / "elsewhere", layout_.backups_dir() / "2000-01-01_00-00-00");

  auto made = create_backup(layout_);
  ASSERT_TRUE(made);
  const auto left = names_in(layout_.backups_dir());
  EXPECT_EQ(left.size(), 30u);
  EXPECT_FALSE(left.contains("2000-01-01_00-00-00"));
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
    flush_probe::failing.reset();
  }
  void TearDown() override {
    {
      std::lock_guard lock(flush_probe::mutex);
      flush_probe::recording = false;
      flush_probe::failing.reset();
    }
    StorageTest::TearDown();
  }
  static std::vector<std::string> log() {
    std::lock_guard lock(flush_probe::mutex);
    return flush_probe::log;
  }
};

TEST_F(FlushTest, BackupIsOnDiskBeforeItIsNamedAndNamedBeforeItsLineIsWritten) {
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

    const auto calls = log();
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(calls.back().starts_with("[backup] sauvegarde creee : ")) << calls.back();
    const fs::path folder = calls.back().substr(std::string("[backup] sauvegarde creee : ").size());
    const std::string backups = literal(fs::canonical(layout_.backups_dir()).string());
    const std::string work = backups + R"(/\.en-cours-[^/]+)";
    // In this order: the copy's files, its folder, its name, the names of the backups
    // folder and of the root (the backups folder is new).
    std::vector<std::string> needed = {"fsync " + work + "/molavestra\\.db", "fsync " + work,
                                       "rename " + work + " " + backups + "/" + literal(folder.filename().string()),
                                       "fsync " + backups,
                                       "fsync " + literal(fs::canonical(layout_.backups_dir().parent_path()).string())};
    if (!stop_fails) needed.insert(needed.begin() + 1, "fsync " + work + "/molavestra\\.db-wal");
    auto from = calls.begin();
    for (const auto& call : needed) {
      const auto found = std::find_if(from, calls.end() - 1,
                                      [&](const std::string& c) { return std::regex_match(c, std::regex(call)); });
      ASSERT_NE(found, calls.end() - 1) << call << " after " << (from == calls.begin() ? "the start" : *(from - 1));
      from = found + 1;
    }
  }
}

TEST_F(FlushTest, AFlushThatFailsIsAFailedBackupThatLeavesNothing) {
  const auto when = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string failing;  // a pattern, under the backups folder
    ServerActivity activity;
    std::string error;
  };
  const Case cases[] = {
      {"copied database", R"(/\.en-cours-[^/]+/molavestra\.db)", ServerActivity::stopped,
       "Copie de la base : Input/output error"},
      {"snapshot", R"(/\.en-cours-[^/]+/molavestra\.db)", ServerActivity::may_be_writing,
       "Copie de la base : Input/output error"},
      {"new folder", R"(/\.en-cours-[^/]+)", ServerActivity::stopped,
       "Creation du dossier de sauvegarde : Input/output error"},
      {"backups folder, once the new folder is named", "", ServerActivity::stopped,
       "Creation du dossier de sauvegarde : Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_database(layout_.database_path());
    make_old_backups(layout_.backups_dir());
    const auto before = contents_of(layout_.backups_dir());
    {
      std::lock_guard lock(flush_probe::mutex);
      flush_probe::failing.emplace(literal(fs::canonical(layout_.backups_dir()).string()) + c.failing);
    }
    auto made = create_backup(layout_, c.activity, when);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    EXPECT_EQ(contents_of(layout_.backups_dir()), before) << "nothing left behind, nothing pruned";
  }
}

// Runs create_backup in a child process, so that a backup that hangs (on a pipe put
// in the place of a file) fails the test instead of stopping it: the child is ended by
// an alarm long after any backup of these small bases. The answer: "ok <folder>" or
// "error <message>", or what ended the child.
std::string backup_in_child(const InstallLayout& layout, ServerActivity activity) {
  int answer[2];
  if (::pipe(answer) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    ::alarm(120);
    auto made = create_backup(layout, activity);
    const std::string text = made ? "ok " + made->folder.string() : "error " + made.error();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM ? "hung" : "killed by signal " + std::to_string(WTERMSIG(status));
  return text;
}

std::set<std::string> time_stamped(const std::set<std::string>& names) {
  std::set<std::string> stamps;
  for (const auto& name : names) {
    if (backup_time(name)) stamps.insert(name);
  }
  return stamps;
}

TEST_F(StorageTest, SourcesThatAreNotPlainFilesNeverHoldUpTheBackupNorBringInOtherFiles) {
  const std::string link_loop = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
  const std::string not_plain = std::make_error_code(std::errc::invalid_argument).message();
  enum class Plant { link, fifo };
  struct Case {
    const char* name;
    const char* suffix;  // the entry planted beside the base ("" for the base itself)
    Plant plant;
    ServerActivity activity;
    std::string outcome;  // "error <message>", or "ok" with these files in the backup
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"base: link to another base",
       "",
       Plant::link,
       ServerActivity::stopped,
       "error Copie de la base : " + link_loop,
       {}},
      {"base: link, server running",
       "",
       Plant::link,
       ServerActivity::may_be_writing,
       "error Copie de la base : " + link_loop,
       {}},
      {"base: pipe", "", Plant::fifo, ServerActivity::stopped, "error Copie de la base : " + not_plain, {}},
      {"-wal: pipe", "-wal", Plant::fifo, ServerActivity::stopped, "ok", {"molavestra.db"}},
      {"-wal: pipe, server running (SQLite must not read it)",
       "-wal",
       Plant::fifo,
       ServerActivity::may_be_writing,
       "ok",
       {"molavestra.db"}},
      {"-wal: link to another file", "-wal", Plant::link, ServerActivity::stopped, "ok", {"molavestra.db"}},
      {"-shm: link to another file", "-shm", Plant::link, ServerActivity::stopped, "ok", {"molavestra.db"}},
      {"-shm: pipe, server running", "-shm", Plant::fifo, ServerActivity::may_be_writing, "ok", {"molavestra.db"}},
      {"-journal: link to another file",
       "-journal",
       Plant::link,
       ServerActivity::stopped,
       "error Copie de la base : molavestra.db-journal : " + link_loop,
       {}},
      {"-journal: pipe",
       "-journal",
       Plant::fifo,
       ServerActivity::stopped,
       "error Copie de la base : molavestra.db-journal : " + not_plain,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path database = layout_.database_path();
    const fs::path other = base_ / "elsewhere" / "other.db";
    make_database(other, 3);
    write_file(base_ / "elsewhere" / "secret", "SECRET-CONTENT");
    if (*c.suffix != '\0') make_database(database, 10);
    fs::create_directories(database.parent_path());
    const fs::path planted = with_suffix(database, c.suffix);
    if (c.plant == Plant::link) {
      fs::create_symlink(*c.suffix == '\0' ? other : base_ / "elsewhere" / "secret", planted);
    } else {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    }

    const std::string outcome = backup_in_child(layout_, c.activity);
    if (c.outcome != "ok") {
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_TRUE(time_stamped(names_in(layout_.backups_dir())).empty());
      continue;
    }
    ASSERT_TRUE(outcome.starts_with("ok ")) << outcome;
    const fs::path folder = outcome.substr(3);
    EXPECT_EQ(names_in(folder), c.files);
    EXPECT_EQ(query_one(folder / "molavestra.db", "SELECT count(*) FROM patients"), "10");
    for (const auto& [name, content] : contents_of(layout_.backups_dir())) {
      EXPECT_EQ(content.find("SECRET-CONTENT"), std::string::npos) << name;
    }
  }
}

TEST_F(StorageTest, BackupFilesHaveTheirOwnFixedModeUnderAGroupFolder) {
  // A source readable by its owner only, and a umask that would take the group's
  // write right away: the copy is still the group's, the folder too.
  const mode_t old_mask = ::umask(027);
  for (auto activity : {ServerActivity::stopped, ServerActivity::may_be_writing}) {
    SCOPED_TRACE(activity == ServerActivity::stopped ? "copy" : "snapshot");
    SetUp();
    make_database(layout_.database_path());
    fs::permissions(layout_.database_path(), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(layout_.backups_dir());
    ASSERT_EQ(::chmod(layout_.backups_dir().c_str(), 02770), 0);  // a setgid group folder
    auto made = create_backup(layout_, activity);
    ASSERT_TRUE(made) << made.error();
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat((made->folder / "molavestra.db").c_str(), &file), 0);
    ASSERT_EQ(::stat(made->folder.c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0660u);
    EXPECT_EQ(folder.st_mode & 07777, 02770u) << "the group's setgid bit handed down";
  }
  ::umask(old_mask);
}

TEST_F(StorageTest, BackupKilledMidWayLeavesNoTimeStampedFolderAndTheNextOneRemovesWhatItLeft) {
  make_database(layout_.database_path(), 2000);
  make_old_backups(layout_.backups_dir());
  const auto old_backups = names_in(layout_.backups_dir());
  const std::string backups = fs::canonical(layout_.backups_dir()).string();

  for (auto activity : {ServerActivity::stopped, ServerActivity::may_be_writing}) {
    SCOPED_TRACE(activity == ServerActivity::stopped ? "copy" : "snapshot");
    int stalled[2];
    ASSERT_EQ(::pipe(stalled), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Stopped for good while the copy is flushed, then killed.
      {
        std::lock_guard lock(flush_probe::mutex);
        flush_probe::stalling.emplace(literal(backups) + R"(/\.en-cours-[^/]+/molavestra\.db)");
        flush_probe::stalled_fd = stalled[1];
      }
      ::alarm(120);
      (void)create_backup(layout_, activity);
      ::_exit(0);
    }
    char byte = 0;
    const bool reached = ::read(stalled[0], &byte, 1) == 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(stalled[0]);
    ::close(stalled[1]);
    ASSERT_TRUE(reached) << "the child never reached the flush of its copy";

    auto left = names_in(layout_.backups_dir());
    EXPECT_EQ(time_stamped(left), old_backups) << "no time-stamped folder for a backup that was killed";
    ASSERT_EQ(left.size(), old_backups.size() + 1);
  }
  const auto leftovers = names_in(layout_.backups_dir());

  // The next backup removes both leftovers, and does not count them: of 30 old ones and
  // the new one, one old one goes.
  auto made = create_backup(layout_);
  ASSERT_TRUE(made) << made.error();
  auto left = names_in(layout_.backups_dir());
  for (const auto& name : leftovers) {
    if (name.starts_with(".")) {
      EXPECT_FALSE(left.contains(name)) << name;
    }
  }
  EXPECT_EQ(left.size(), 30u);
  EXPECT_EQ(time_stamped(left).size(), 30u);
  EXPECT_FALSE(left.contains("2022-01-01_00-00-10"));
}

// A base whose last write was cut by a forced kill: its file holds part of that write,
// the -journal beside it what SQLite must put back. Committed: `rows` rows named with
// 48 characters each.
void cut_a_write(const fs::path& database, int rows) {
  make_database(database, rows);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    // A small page cache makes SQLite write changed pages into the base itself before
    // the commit (after saving their old content in the journal).
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode=DELETE; PRAGMA cache_size=5; BEGIN;"
                     "UPDATE patients SET nom = hex(randomblob(40)); DELETE FROM patients WHERE id % 3 = 0;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "w", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  const bool written = ::read(ready[0], &byte, 1) == 1;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(written) << "the writer failed";
  ASSERT_TRUE(fs::exists(with_suffix(database, "-journal")));
}

TEST_F(StorageTest, ACutWriteIsRolledBackBeforeTheCopy) {
  for (auto activity : {ServerActivity::stopped, ServerActivity::may_be_writing}) {
    SCOPED_TRACE(activity == ServerActivity::stopped ? "server stopped" : "server may be writing");
    SetUp();
    cut_a_write(layout_.database_path(), 3000);
    auto made = create_backup(layout_, activity);
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(made->damage) << *made->damage;
    EXPECT_EQ(names_in(made->folder), std::set<std::string>{"molavestra.db"});
    const fs::path copy = made->folder / "molavestra.db";
    EXPECT_EQ(query_one(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_one(copy, "SELECT count(*) || ' ' || sum(length(nom)) FROM patients"),
              "3000 " + std::to_string(3000 * 48))
        << "the last committed state";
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
