// What only a POSIX system sets up here: a base written by another process, links and
// FIFOs planted in the data root, a full or read-only destination.
#include "backups_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace molavestra {
namespace {

using namespace test;

// A tmpfs mounted on `path` for the test's length (root only).
class TmpfsMount {
 public:
  // The mount point is created first because mount needs an existing folder. errno is read whether
  // or not the mount succeeded, so error_ means something only when mounted_ is false.
  TmpfsMount(const fs::path& path, const char* options) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
    error_ = errno;
  }
  // MNT_DETACH unmounts lazily, so a file still open inside the tmpfs cannot hold the unmount
  // back. Nothing is undone when the mount itself failed.
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string error() const { return std::strerror(error_); }

 private:
  fs::path path_;
  bool mounted_ = false;
  int error_ = 0;
};

// Forks a child that keeps a WAL base open with rows still in its -wal, then checks that the base
// check reports it sound without changing any of its files. The ready pipe tells the parent that
// the rows are committed. The release pipe keeps the child waiting until the parent closes its
// write end.
TEST_F(BackupsTest, WorkingBaseWrittenByTheServerIsCheckedWithoutTouchingItsFiles) {
  const fs::path database = layout_.database_path();
  fs::create_directories(database.parent_path());
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child leaves through _exit so that it runs no gtest exit handlers and flushes none of the
  // output it inherited from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server: a base in WAL mode, rows still in the -wal, the connection kept open.
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE patients(id INTEGER PRIMARY KEY, nom TEXT);"
                     "INSERT INTO patients(nom) VALUES ('a'), ('b');",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    // One byte on ready tells the parent the rows are in. The read on release then blocks until
    // the parent closes release[1] and the read returns 0, so the connection stays open for the
    // whole check.
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // If the child failed and exited with 1, its end of ready closes and this read returns 0. The
  // assertion then fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto before = fingerprint(layout_.data_dir());
  // With autocheckpoint off and the connection open, the rows stay in the -wal, and the -wal and
  // -shm stay on disk beside the base.
  ASSERT_EQ(before.size(), 3u) << "base, -wal and -shm";

  const BaseCheck check = check_working_base(layout_);
  EXPECT_EQ(check.verdict, BaseCheck::Verdict::sound) << check.finding;
  // The fingerprints compare the size and the hash of every file, so a write by the check to any
  // of the three files shows up here.
  EXPECT_EQ(fingerprint(layout_.data_dir()), before) << "the -shm read, never written";

  ::close(release[1]);
  ::close(ready[0]);
  // Closing release[1] above ends the child's wait. An exit status of 0 shows that the child's SQL
  // had succeeded.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Plants three entries: a FIFO under 03-05 (a read on it would block), a file link under 03-06 and
// a folder link at 03-07, both pointing to a sound base outside the backups. Only 03-05 and 03-06
// are listed, newest first, and both are unreadable. Every restore is refused, and the data folder
// is unchanged.
TEST_F(BackupsTest, LinksAndFifosPlantedAmongTheBackupsAreNeverFollowedNorWaitedOn) {
  const fs::path elsewhere = base_ / "elsewhere";
  make_backup("2026-03-01_09-00-00", 3, elsewhere);  // a sound base outside the backups
  fs::create_directories(layout_.backups_dir());
  const auto plant = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
    fs::create_directories(local_backup(name));
    make(local_backup(name) / "molavestra.db");
  };
  // ASSERT_EQ can be used here because the lambda returns void.
  plant("2026-03-05_09-00-00", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); });
  plant("2026-03-06_09-00-00",
        [&](const fs::path& at) { fs::create_symlink(elsewhere / "2026-03-01_09-00-00" / "molavestra.db", at); });
  fs::create_directory_symlink(elsewhere / "2026-03-01_09-00-00", local_backup("2026-03-07_09-00-00"));
  // A working base to be replaced; its fingerprint, taken below, must come out unchanged.
  make_database(layout_.database_path(), 7);

  const BackupState state = collect_backup_state(layout_, noon());
  std::vector<std::string> names;
  for (const auto& entry : state.local.backups) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.check.verdict, BaseCheck::Verdict::unreadable) << entry.name;
    EXPECT_NE(entry.check.finding.find("n'est pas un fichier ordinaire"), std::string::npos) << entry.check.finding;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2026-03-06_09-00-00", "2026-03-05_09-00-00"})) << "a link is no backup";

  const auto before = fingerprint(layout_.data_dir());
  test::FakeProcessControl processes;
  const ServerSupervisor supervisor(layout_, processes, sink());
  for (const char* name : {"2026-03-05_09-00-00", "2026-03-06_09-00-00", "2026-03-07_09-00-00"}) {
    auto done = restore_backup(supervisor, RestoreSource::from_argument(name), sink(), noon());
    EXPECT_FALSE(done) << name;
  }
  // With no name, the newest sound backup is wanted. Both listed entries are unreadable, so none
  // qualifies.
  auto newest = restore_backup(supervisor, RestoreSource::from_argument(std::nullopt), sink(), noon());
  ASSERT_FALSE(newest);
  EXPECT_NE(newest.error().find("Aucune sauvegarde saine"), std::string::npos) << newest.error();
  EXPECT_EQ(fingerprint(layout_.data_dir()), before);
}

// When the backups folder itself is a link, it is reported unreachable with no backups, and a
// restore without a name creates no working base.
TEST_F(BackupsTest, LinkInThePlaceOfTheBackupsFolderIsNotFollowed) {
  const fs::path elsewhere = base_ / "elsewhere";
  make_backup("2026-03-01_09-00-00", 3, elsewhere);
  fs::create_directories(layout_.program_data_root());
  fs::create_directory_symlink(elsewhere, layout_.backups_dir());

  const BackupState state = collect_backup_state(layout_, noon());
  EXPECT_TRUE(state.local.unreachable);
  EXPECT_TRUE(state.local.backups.empty());
  test::FakeProcessControl processes;
  const ServerSupervisor supervisor(layout_, processes, sink());
  EXPECT_FALSE(restore_backup(supervisor, RestoreSource::from_argument(std::nullopt), sink(), noon()));
  EXPECT_FALSE(fs::exists(layout_.database_path()));
}

// A 256 KiB tmpfs is too small for a backup of about 1 MiB, and the ro mount refuses any write.
// Each failure must give one line carrying the system's text, leave no trace at the destination
// and show up as a warning.
TEST_F(BackupsTest, FullOrReadOnlyDestinationFailsTheCopyOnly) {
  struct Case {
    const char* name;
    const char* options;
    const char* says;
  };
  const Case cases[] = {
      {"full", "size=256k", "No space left on device"},
      {"read-only", "ro,size=1m", "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp empties the temporary folder again. The previous case's tmpfs was already detached
    // when its mount went out of scope.
    SetUp();
    const fs::path usb = base_ / "usb";
    TmpfsMount mount(usb, c.options);
    // Mounting needs root. GTEST_SKIP returns from the whole test, so a failed mount skips the
    // later cases as well.
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
    set_external(usb);
    const fs::path made = make_backup("2026-03-10_12-00-00", 5000);  // about 1 MiB
    const auto local_before = fingerprint(made);

    const ExternalCopy copy = copy_backup_off_machine(layout_, made, sink(), noon());
    EXPECT_EQ(copy.outcome, ExternalCopy::Outcome::failed);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("[backup] copie externe impossible : ")) << lines_[0];
    EXPECT_NE(lines_[0].find(c.says), std::string::npos) << lines_[0];
    // A copy cut short must be removed from the destination.
    EXPECT_TRUE(names_in(usb).empty()) << "nothing of the copy left there";
    EXPECT_EQ(fingerprint(made), local_before);
    // The failure is remembered, so a later state collection warns with the same system text.
    EXPECT_TRUE(has_warning(collect_backup_state(layout_, noon()), c.says));
  }
}

}  // namespace
}  // namespace molavestra
