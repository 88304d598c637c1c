#include "storage/storage.h"

#include "platform/local_time.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace molavestra {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPauseAfterStop = 800ms;
constexpr const char* kMissingSeed =
    "Base initiale introuvable (htdocs/app/db/molavestra.db). Installation incomplete.";

// Reads the live database through SQLite's online backup, which takes a consistent
// snapshot even while another connection writes. The error is SQLite's text.
std::expected<void, std::string> snapshot_database(const fs::path& source, const fs::path& target) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  std::string error;
  if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = from != nullptr ? sqlite3_errmsg(from) : "out of memory";
  } else if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
             SQLITE_OK) {
    error = to != nullptr ? sqlite3_errmsg(to) : "out of memory";
  } else {
    sqlite3_busy_timeout(from, 5000);
    if (sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main")) {
      int rc = SQLITE_OK;
      for (int attempt = 0; attempt < 100; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(50ms);
      }
      if (rc != SQLITE_DONE) error = sqlite3_errstr(rc);
      if (sqlite3_backup_finish(backup) != SQLITE_OK && error.empty()) error = sqlite3_errmsg(to);
    } else {
      error = sqlite3_errmsg(to);
    }
  }
  sqlite3_close(from);
  sqlite3_close(to);
  if (error.empty()) return {};
  std::error_code ignored;
  fs::remove(target, ignored);  // never leave a partial copy that looks like a backup
  return std::unexpected(error);
}

void prune_backups(const fs::path& backups_dir) {
  std::error_code ec;
  fs::directory_iterator it(backups_dir, ec);
  if (ec) return;
  std::vector<std::string> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !kind_ec) folders.push_back(it->path().filename().string());
  }
  if (folders.size() <= kBackupsKept) return;
  // Byte order of the names: the fixed-width time stamps sort oldest first.
  std::sort(folders.begin(), folders.end());
  for (std::size_t i = 0; i < folders.size() - kBackupsKept; ++i) {
    std::error_code ignored;
    fs::remove_all(backups_dir / folders[i], ignored);
  }
}

}  // namespace

std::expected<void, std::string> prepare_storage(const InstallLayout& layout) {
  const LayoutEnvironment& env = layout.environment();
  std::error_code ec;
  fs::create_directories(layout.data_dir(), ec);
  if (ec) return std::unexpected("Creation du dossier data : " + ec.message());

  const fs::path database = layout.database_path();
  if (env.exists(database)) return {};  // never replace the practice's data

  auto bin = layout.bin_dir();
  if (!bin) return std::unexpected(std::string(kMissingSeed));
  auto root = InstallLayout::install_root(*bin);
  if (!root) return std::unexpected(std::string(kMissingSeed));
  const fs::path seed = InstallLayout::seed_database_path(*root);
  if (!env.exists(seed)) return std::unexpected(std::string(kMissingSeed));

  fs::copy_file(seed, database, fs::copy_options::none, ec);
  if (ec) return std::unexpected("Copie de la base seed : " + ec.message());
  return {};
}

std::expected<fs::path, std::string> create_backup(const InstallLayout& layout, ServerActivity activity) {
  const LayoutEnvironment& env = layout.environment();
  const fs::path database = layout.database_path();
  if (!env.exists(database)) return std::unexpected(std::string("Base absente : aucune sauvegarde effectuee."));

  const fs::path backups = layout.backups_dir();
  const fs::path folder = backups / format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Creation du dossier de sauvegarde : " + ec.message());

  // Without the database itself there is no backup: say so, and prune nothing, so
  // that an empty folder never pushes a good old backup out.
  auto no_backup = [&](const std::string& error) {
    std::error_code ignored;
    fs::remove(folder, ignored);  // only when empty: a same-second backup stays
    return std::unexpected("Copie de la base : " + error);
  };
  if (activity == ServerActivity::may_be_writing) {
    if (auto snapshot = snapshot_database(database, folder / database.filename()); !snapshot) {
      return no_backup(snapshot.error());
    }
  } else {
    const std::string base = database.string();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path source(base + suffix);
      if (!env.exists(source)) continue;
      std::error_code copy_ec;
      fs::copy_file(source, folder / source.filename(), fs::copy_options::overwrite_existing, copy_ec);
      // A failed -wal or -shm copy is skipped; the others go on.
      if (copy_ec && *suffix == '\0') return no_backup(copy_ec.message());
    }
  }

  prune_backups(backups);
  return folder;
}

void quit_with_backup(const ServerSupervisor& supervisor, TaskRuntime& runtime, ApplicationExit& exit,
                      const LineSink& lines) {
  (void)supervisor.stop();
  std::this_thread::sleep_for(kPauseAfterStop);

  // A stop that failed leaves a server that may still write the database.
  const ServerActivity activity =
      supervisor.is_process_running() ? ServerActivity::may_be_writing : ServerActivity::stopped;
  const InstallLayout* layout = &supervisor.layout();
  auto backup = runtime.spawn_blocking([layout, activity] { return create_backup(*layout, activity); });
  try {
    auto made = backup.get();
    if (made) {
      lines("[backup] sauvegarde creee : " + made->string());
    } else {
      lines("[backup] echec : " + made.error());
    }
  } catch (const std::exception& failure) {
    lines(std::string("[backup] tache annulee : ") + failure.what());
  } catch (...) {
    lines("[backup] tache annulee : erreur inconnue");
  }

  if (!exit.request_exit(0)) {
    // No event loop to end: flush what was written and end here. Not std::exit, which
    // would run static destructors while this worker's own pool is still running.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace molavestra
