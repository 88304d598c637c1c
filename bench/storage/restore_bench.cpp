// restore_backup of a 200 MB backup against `cp` of the same file followed by `sync`
// of the copy, side by side in one run (the machine is shared: only ratios mean
// something). The restore copies the backup beside the working base, runs SQLite's full
// integrity check on the copy, flushes it and renames it into place; the integrity
// check alone is timed too, so that the copy's own cost can be read.
// Goal: restore <= 1.5 x (cp + sync) + the integrity check.
// Also times the backup state (quick checks of the working base and one backup).
//
//   build/bench/storage/bench_restore [rounds=7] [size_mb=200]
#include "platform/process_control.h"
#include "server/server_supervisor.h"
#include "storage/backup_catalog.h"
#include "storage/restore.h"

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

// No server here: a restore must never stop a server that another program runs.
class NoServer final : public ProcessControl {
 public:
  std::expected<bool, std::string> is_running(std::string_view) override { return false; }
  std::expected<void, KillFailure> kill_all(std::string_view) override { return {}; }
  std::expected<SpawnOutput, std::string> open_output_file(const fs::path&) override {
    return std::unexpected(std::string("no server"));
  }
  std::expected<std::vector<PortListener>, std::string> listeners_on(std::uint16_t, const fs::path&) override {
    return std::vector<PortListener>{};
  }
  std::expected<void, std::string> spawn_detached(const SpawnRequest&) override {
    return std::unexpected(std::string("no server"));
  }
};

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

double integrity_check_seconds(const fs::path& path) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "PRAGMA integrity_check(1)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path base = fs::temp_directory_path() / ("mv-bench-restore-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("PROGRAMDATA", base.c_str(), 1);
  InstallLayout layout;
  const fs::path backup = layout.backups_dir() / "2026-03-09_18-00-00";
  fs::create_directories(backup);
  fs::create_directories(layout.data_dir());
  if (!make_database(backup / "molavestra.db", megabytes)) {
    std::fprintf(stderr, "cannot build the database\n");
    return 1;
  }
  fs::copy_file(backup / "molavestra.db", layout.database_path());
  std::printf("backup %.0f MB\n", static_cast<double>(fs::file_size(backup / "molavestra.db")) / 1e6);

  NoServer processes;
  const ServerSupervisor supervisor(layout, processes, [](std::string_view) {});
  const fs::path cp_target = base / "cp-copy";
  const std::string cp_sync_command = "cp '" + (backup / "molavestra.db").string() + "' '" + cp_target.string() +
                                      "' && sync '" + cp_target.string() + "'";

  std::vector<double> restore_times, cp_sync_times, check_times, state_times;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      ::sync();
      const int side = (turn + round) % 3;
      const auto start = Clock::now();
      if (side == 0) {
        auto done = restore_backup(supervisor, RestoreSource::from_argument("2026-03-09_18-00-00"), {});
        restore_times.push_back(seconds_since(start));
        if (!done) {
          std::fprintf(stderr, "restore failed: %s\n", done.error().c_str());
          return 1;
        }
        if (done->set_aside) fs::remove_all(*done->set_aside);
      } else if (side == 1) {
        if (std::system(cp_sync_command.c_str()) != 0) return 1;
        cp_sync_times.push_back(seconds_since(start));
        fs::remove(cp_target);
      } else {
        check_times.push_back(integrity_check_seconds(backup / "molavestra.db"));
        const auto listed = Clock::now();
        const BackupState state = collect_backup_state(layout);
        state_times.push_back(seconds_since(listed));
        if (!state.working.sound() || state.local.backups.size() != 1 || !state.local.backups[0].check.sound()) {
          std::fprintf(stderr, "unexpected backup state\n");
          return 1;
        }
      }
    }
  }
  fs::remove_all(base);

  const double restore_s = median(restore_times);
  const double cp_sync_s = median(cp_sync_times);
  const double check_s = median(check_times);
  std::printf("rounds %d\n", rounds);
  std::printf("restore median %.3f s, cp + sync median %.3f s, integrity_check alone median %.3f s\n", restore_s,
              cp_sync_s, check_s);
  std::printf("restore without its check / (cp + sync): %.3f\n", (restore_s - check_s) / cp_sync_s);
  std::printf("goal restore <= 1.5 x (cp + sync) + check (%.3f s): %s\n", 1.5 * cp_sync_s + check_s,
              restore_s <= 1.5 * cp_sync_s + check_s ? "met" : "NOT met");
  std::printf("etat_sauvegardes (working base + one backup, quick checks) median %.3f s\n", median(state_times));
  return 0;
}
