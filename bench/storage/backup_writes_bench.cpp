// The application's write latency while a backup reads the base it writes (the daily
// backup, taken with the server running): a 200 MB base, a PHP process inserting one
// row every 20 ms through the write gateway, and create_backup(may_be_writing) run
// again and again in between quiet spells. The writes that started while a backup ran
// are set against those that did not: p50, p99, max, and how many failed. Run once
// per journal mode of the base, side by side.
// Goal: p99 during the backups <= 2 x p99 without, and no write fails.
//
//   build/bench/storage/bench_backup_writes [backups=8] [size_mb=200] [modes=wal,delete]
#include "storage/backup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The spawned PHP writer gets this process's environment, so it also sees the PROGRAMDATA that
// run_mode sets before spawning it.
extern char** environ;

using namespace molavestra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// PHP's hrtime and this clock are both CLOCK_MONOTONIC.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The 64-bit product keeps large second counts from overflowing: 12 s and 500 ns give
  // 12000000500.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Each megabyte becomes 16 blobs of 64 KiB. With 200, that is 3200 rows of 65536 bytes, about 210
// MB. The journal mode is set before the first write, so the base is built in that mode.
bool make_database(const fs::path& path, int megabytes, const std::string& mode) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const std::string sql = "PRAGMA journal_mode=" + mode +
                          "; BEGIN; CREATE TABLE radios(id INTEGER PRIMARY KEY, image BLOB);"
                          "CREATE TABLE visites(id INTEGER PRIMARY KEY, moment INTEGER, note TEXT);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(megabytes * 16) +
                          ") INSERT INTO radios(image) SELECT randomblob(65536) FROM n; COMMIT;";
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// A pid of -1 marks a writer that could not be started. The default Writer returned when a pipe
// fails carries that mark.
struct Writer {
  pid_t pid = -1;
  int to = -1;           // its standard input
  FILE* from = nullptr;  // its standard output
};

// The child reads standard input from in[0] and writes standard output to out[1]. It must not hold
// in[1], or closing writer.to would never end its input. Likewise the parent closes in[0] and
// out[1] so that reading writer.from reaches end of file once the child is gone.
Writer start_writer(const fs::path& database) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The last argument, "20", is the 20 ms pace announced in main.
  const std::string script = std::string(MOLAVESTRA_BENCH_SOURCE_DIR) + "/php_timed_writer.php";
  std::vector<std::string> args = {MOLAVESTRA_PHP,    "-d", "ffi.enable=1", script, MOLAVESTRA_CORVANE_PATH,
                                   database.string(), "20"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Writer writer;
  // posix_spawnp looks argv[0] up on PATH.
  if (posix_spawnp(&writer.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) writer.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  writer.to = in[1];
  writer.from = ::fdopen(out[0], "r");
  char line[64];
  // The writer must first print "ready". End of file, or any other first line, marks it as not
  // started.
  if (writer.pid < 0 || std::fgets(line, sizeof line, writer.from) == nullptr || std::string(line) != "ready\n") {
    writer.pid = -1;
  }
  return writer;
}

// start is the writer's own monotonic time in ns, which is compared against the backup spans. ms
// is the write's duration.
struct Write {
  std::int64_t start = 0;
  double ms = 0;
  bool failed = false;
};

// Closing writer.to ends the child's standard input. Its lines are then read until its output
// closes, and the child is reaped.
std::vector<Write> stop_writer(Writer& writer) {
  ::close(writer.to);
  std::vector<Write> writes;
  char line[4096];
  while (std::fgets(line, sizeof line, writer.from) != nullptr) {
    std::istringstream in(line);
    Write w;
    std::int64_t ns = 0;
    std::string error;
    // Each line is "start duration_ns error", with "-" meaning no error. For example, "1234
    // 2500000 -" gives 2.5 ms, not failed. Lines that do not parse are dropped.
    if (in >> w.start >> ns >> error) {
      w.ms = static_cast<double>(ns) / 1e6;
      w.failed = error != "-";
      if (w.failed) std::fprintf(stderr, "write failed: %s\n", error.c_str());
      writes.push_back(w);
    }
  }
  std::fclose(writer.from);
  ::waitpid(writer.pid, nullptr, 0);
  return writes;
}

// The index is p × n rounded down, capped at n − 1. With 250 values, p = 0.99 picks index 247 and
// p = 1.0 picks index 249, the maximum. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int run_mode(const std::string& mode, int backups, int megabytes) {
  // Every mode uses the same folder name, cleared first, so each starts from a fresh base.
  const fs::path base = fs::temp_directory_path() / ("mv-bench-backup-writes-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("PROGRAMDATA", base.c_str(), 1);
  InstallLayout layout;
  fs::create_directories(layout.data_dir());
  if (!make_database(layout.database_path(), megabytes, mode)) {
    std::fprintf(stderr, "cannot build the database\n");
    return 1;
  }
  Writer writer = start_writer(layout.database_path());
  if (writer.pid < 0) {
    std::fprintf(stderr, "cannot start the PHP writer (%s)\n", MOLAVESTRA_PHP);
    return 1;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> during;  // backup start, end
  std::vector<double> backup_s;
  // The quiet spells, 3 s before the first backup and 2 s after each one, supply the writes
  // measured without a backup.
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < backups; ++i) {
    const std::int64_t start = monotonic_ns();
    auto made = create_backup(layout, ServerActivity::may_be_writing);
    const std::int64_t end = monotonic_ns();
    if (!made || made->damage) {
      std::fprintf(stderr, "backup failed: %s\n", made ? made->damage->c_str() : made.error().c_str());
      // The writer is stopped and reaped before returning, so no child is left behind.
      stop_writer(writer);
      return 1;
    }
    during.emplace_back(start, end);
    backup_s.push_back(static_cast<double>(end - start) / 1e9);
    // Each backup folder is removed so backups do not pile up across rounds.
    fs::remove_all(made->folder);
    std::this_thread::sleep_for(2s);
  }
  const auto writes = stop_writer(writer);
  fs::remove_all(base);

  std::vector<double> in_backup;
  std::vector<double> outside;
  int failed = 0;
  for (const auto& w : writes) {
    failed += w.failed ? 1 : 0;
    // A write counts as during a backup only if it started in [start, end) of some backup. A write
    // that began just before a backup counts as outside, however long it ran.
    const bool inside = std::any_of(during.begin(), during.end(),
                                    [&](const auto& span) { return w.start >= span.first && w.start < span.second; });
    (inside ? in_backup : outside).push_back(w.ms);
  }
  const double p99_in = percentile(in_backup, 0.99);
  const double p99_out = percentile(outside, 0.99);
  std::printf("journal_mode=%s: %d backups, median %.2f s; writes %zu (%d failed)\n", mode.c_str(), backups,
              percentile(backup_s, 0.5), writes.size(), failed);
  std::printf("  without a backup: %zu writes, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", outside.size(),
              percentile(outside, 0.5), p99_out, percentile(outside, 1.0));
  std::printf("  during a backup:  %zu writes, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", in_backup.size(),
              percentile(in_backup, 0.5), p99_in, percentile(in_backup, 1.0));
  // With no write outside a backup, the ratio is printed as 0.
  std::printf("  p99 ratio %.2f; goal <= 2 with no failed write: %s\n", p99_out > 0 ? p99_in / p99_out : 0.0,
              p99_in <= 2 * p99_out && failed == 0 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int backups = argc > 1 ? std::atoi(argv[1]) : 8;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string modes = argc > 3 ? argv[3] : "wal,delete";
  std::printf("database %d MB, one insert every 20 ms through the gateway from PHP\n", megabytes);
  int status = 0;
  std::stringstream list(modes);
  // Modes run one after another, each on its own base. A failing mode sets the exit status to 1
  // without stopping the remaining modes.
  for (std::string mode; std::getline(list, mode, ',');) status |= run_mode(mode, backups, megabytes);
  return status;
}
