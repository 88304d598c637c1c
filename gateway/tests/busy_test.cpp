// A write that meets a lock and is told "database is locked" before the call
// has waited its 5 s keeps trying for what is left, against locks held by
// other processes on real files.
//
// SQLite answers SQLITE_BUSY without waiting where waiting could deadlock, but
// only for a connection that already holds a read transaction, which a call's
// fresh connection never does; and its busy handler gives up once the sleeps
// it asked for add up to the timeout. This process therefore runs on a VFS
// whose sleep returns at once: the handler gives up after no real time, which
// is the early answer the library has to outlast. Forked children inherit it.
#include "support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using molavestra::test::create_visit_table;
using molavestra::test::Sqlite;
using molavestra::test::TempDir;
using molavestra::test::write;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

sqlite3_vfs impatient;

int no_sleep(sqlite3_vfs*, int microseconds) { return microseconds; }

class ImpatientVfs : public ::testing::Environment {
 public:
  void SetUp() override {
    impatient = *sqlite3_vfs_find(nullptr);
    impatient.zName = "impatient";
    impatient.xSleep = no_sleep;
    ASSERT_EQ(sqlite3_vfs_register(&impatient, 1), SQLITE_OK);
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ImpatientVfs);

// Another process that takes `begin` on `db`, says so, holds it for `hold`
// and commits.
class LockHolder {
 public:
  LockHolder(const std::string& db, const char* begin, milliseconds hold) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      sqlite3* c = nullptr;
      char ok =
          sqlite3_open(db.c_str(), &c) == SQLITE_OK && sqlite3_exec(c, begin, nullptr, nullptr, nullptr) == SQLITE_OK
              ? 'y'
              : 'n';
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      std::this_thread::sleep_for(hold);
      sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(c);
      _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1) ok = 'n';
    close(ready[0]);
    EXPECT_EQ(ok, 'y') << begin;
  }
  ~LockHolder() {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, a)";

struct Lock {
  const char* begin;
  const char* timed_out;  // the answer once the 5 s are spent
};
// An exclusive lock already blocks compiling the statement; a reserved one
// blocks running it.
constexpr std::array<Lock, 2> kLocks = {{
    {"BEGIN EXCLUSIVE", R"({"error":"preparation SQL : database is locked","ok":false})"},
    {"BEGIN IMMEDIATE", R"({"error":"execution SQL : database is locked","ok":false})"},
}};

// Each lock held by its own process on its own base for `hold`; one write
// into each, at once. Returns each write's answer and duration.
std::vector<std::pair<std::string, milliseconds>> write_under_locks(const TempDir& dir, milliseconds hold) {
  std::vector<std::string> dbs;
  for (std::size_t i = 0; i < kLocks.size(); ++i) {
    dbs.push_back(dir.file("locked" + std::to_string(i) + ".db"));
    Sqlite(dbs.back()).exec(kSchema);
  }
  // Fork every holder before any thread starts.
  std::vector<std::unique_ptr<LockHolder>> holders;
  for (std::size_t i = 0; i < kLocks.size(); ++i)
    holders.push_back(std::make_unique<LockHolder>(dbs[i], kLocks[i].begin, hold));
  std::vector<std::future<std::pair<std::string, milliseconds>>> runs;
  for (std::size_t i = 0; i < kLocks.size(); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      const auto start = Clock::now();
      std::string answer = write(dbs[i], "INSERT INTO t(a) VALUES (1)");
      return std::make_pair(answer, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    }));
  std::vector<std::pair<std::string, milliseconds>> results;
  for (auto& r : runs) results.push_back(r.get());
  return results;
}

TEST(Busy, AWriteToldEarlyThatTheBaseIsLockedWaitsForTheLock) {
  TempDir dir;
  const auto results = write_under_locks(dir, milliseconds(1500));
  for (std::size_t i = 0; i < kLocks.size(); ++i) {
    SCOPED_TRACE(kLocks[i].begin);
    EXPECT_EQ(results[i].first, R"({"last_id":1,"ok":true,"rows":1})");
    EXPECT_GE(results[i].second, milliseconds(1000));
  }
}

TEST(Busy, ALockHeldPastTheFiveSecondsStillFails) {
  TempDir dir;
  const auto results = write_under_locks(dir, milliseconds(6000));
  for (std::size_t i = 0; i < kLocks.size(); ++i) {
    SCOPED_TRACE(kLocks[i].begin);
    // Failing at all shows that the call gave up before the lock went.
    EXPECT_EQ(results[i].first, kLocks[i].timed_out);
    EXPECT_GE(results[i].second, milliseconds(4900));
  }
}

// Several processes inserting at once into one base with the rollback journal:
// none is refused. (WAL's own retries also pause through the VFS, so the
// impatient one would break them: WAL is left to the concurrency test.)
TEST(Busy, ConcurrentProcessesLoseNoWrite) {
  constexpr int processes = 6;
  constexpr int writes = 150;
  TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
  const std::string db = dir.file("shared.db");
  create_visit_table(db);
  std::vector<std::pair<pid_t, int>> children;
  for (int w = 0; w < processes; ++w) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      // The number of failures and the first of them.
      int failed = 0;
      std::string first;
      for (int n = 0; n < writes; ++n) {
        const std::string params = R"({":w":)" + std::to_string(w) + R"(,":n":)" + std::to_string(n) + "}";
        char* answer =
            corvane_execute_write(db.c_str(), nullptr, "INSERT INTO visit(worker, n) VALUES (:w, :n)", params.c_str());
        if (std::strstr(answer, R"("ok":true)") == nullptr && failed++ == 0) first = answer;
        corvane_free_string(answer);
      }
      const std::string failures = failed == 0 ? "" : std::to_string(failed) + " failed, first " + first + "\n";
      const bool sent = ::write(out[1], failures.data(), failures.size()) == static_cast<ssize_t>(failures.size());
      _exit(sent ? 0 : 1);
    }
    close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  std::string failures;
  for (const auto& [pid, fd] : children) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, "");
  EXPECT_EQ(Sqlite(db).rows("SELECT count(*) FROM visit"), std::to_string(processes * writes));
}

}  // namespace
