// create_backup of a 200 MB database against `cp` of the same file followed by `sync`
// of the copy, side by side in one run (the machine is shared, so only the ratio means
// something). A backup is flushed to disk and checked by SQLite before it is said to be
// made; `cp` alone, which leaves the copy in the page cache, is shown beside them.
// Goal: ratio of the median times against `cp` + `sync` <= 1.5 (the quick check reads
// the whole copy back, about half the time of `cp` + `sync` here).
//
//   build/bench/storage/bench_backup [rounds=11] [size_mb=200]
#include "storage/backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace molavestra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool make_database(const fs::path& path, int megabytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const std::string sql =
      "PRAGMA journal_mode=DELETE; BEGIN; CREATE TABLE radios(id INTEGER PRIMARY KEY, image BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(megabytes * 16) + ") INSERT INTO radios(image) SELECT randomblob(65536) FROM n; COMMIT;";
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path base = fs::temp_directory_path() / ("mv-bench-backup-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("PROGRAMDATA", base.c_str(), 1);
  InstallLayout layout;
  fs::create_directories(layout.data_dir());
  if (!make_database(layout.database_path(), megabytes)) {
    std::fprintf(stderr, "cannot build the database\n");
    return 1;
  }
  std::printf("database %.0f MB\n", static_cast<double>(fs::file_size(layout.database_path())) / 1e6);

  const fs::path cp_target = base / "cp-copy";
  const std::string cp_command = "cp '" + layout.database_path().string() + "' '" + cp_target.string() + "'";
  const std::string cp_sync_command = cp_command + " && sync '" + cp_target.string() + "'";
  std::vector<double> backup_times;
  std::vector<double> cp_times;
  std::vector<double> cp_sync_times;
  std::vector<double> ratios;  // backup against cp + sync, per round
  for (int round = 0; round < rounds; ++round) {
    // Rotate the order so that no side always runs on a warmer cache.
    double backup_s = 0;
    double cp_s = 0;
    double cp_sync_s = 0;
    for (int turn = 0; turn < 3; ++turn) {
      ::sync();  // start each copy without the previous one's dirty pages being written back
      const int side = (turn + round) % 3;
      const auto start = Clock::now();
      if (side == 0) {
        auto made = create_backup(layout);
        backup_s = seconds_since(start);
        if (!made || made->damage) {
          std::fprintf(stderr, "backup failed: %s\n", made ? made->damage->c_str() : made.error().c_str());
          return 1;
        }
        fs::remove_all(layout.backups_dir());
      } else {
        if (std::system((side == 1 ? cp_command : cp_sync_command).c_str()) != 0) return 1;
        (side == 1 ? cp_s : cp_sync_s) = seconds_since(start);
        fs::remove(cp_target);
      }
    }
    backup_times.push_back(backup_s);
    cp_times.push_back(cp_s);
    cp_sync_times.push_back(cp_sync_s);
    ratios.push_back(backup_s / cp_sync_s);
  }
  fs::remove_all(base);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("rounds %d\n", rounds);
  std::printf("create_backup median %.3f s, cp + sync median %.3f s, cp alone median %.3f s\n", median(backup_times),
              median(cp_sync_times), median(cp_times));
  const double ratio_of_medians = median(backup_times) / median(cp_sync_times);
  std::printf("against cp + sync: ratio of medians %.3f; per-round ratio median %.3f (min %.3f, max %.3f)\n",
              ratio_of_medians, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("against cp alone: ratio of medians %.3f\n", median(backup_times) / median(cp_times));
  std::printf("goal <= 1.5 against cp + sync: %s\n", ratio_of_medians <= 1.5 ? "met" : "NOT met");
  return 0;
}
