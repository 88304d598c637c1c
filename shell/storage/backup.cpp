#include "storage/backup.h"

#include "platform/local_time.h"
#include "platform/open_folder.h"
#include "platform/utf8_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

namespace molavestra {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the live database through SQLite's online backup, which takes a consistent
// snapshot even while another connection writes, into the new empty file `name` of
// the backup folder. SQLite opens files by name: it gets a path with no link in it and
// may follow none, and writes no journal beside the copy. The error is SQLite's text.
std::expected<void, std::string> snapshot_database(const fs::path& source, const OpenFolder& folder,
                                                   const std::string& name) {
  if (auto created = folder.create_file(name); !created) return std::unexpected(created.error());
  auto resolved = folder.resolved_path();
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path target = *resolved / path_from_utf8(name);

  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  std::string error;
  if (sqlite3_open_v2(utf8_from_path(source).c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = from != nullptr ? sqlite3_errmsg(from) : "out of memory";
  } else if (sqlite3_open_v2(utf8_from_path(target).c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr) != SQLITE_OK) {
    error = to != nullptr ? sqlite3_errmsg(to) : "out of memory";
  } else if (sqlite3_exec(to, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(to);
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
  return std::unexpected(error);
}

// The URI that opens `path` read-only; with `keep_shm`, the -shm file beside it is read
// and never written (SQLite otherwise rewrites a -shm it opens, even read-only).
std::string read_only_uri(const fs::path& path, bool keep_shm) {
  std::string uri = "file:";
  for (const char c : utf8_from_path(path)) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  uri += keep_shm ? "?mode=ro&readonly_shm=1" : "?mode=ro";
  return uri;
}

// SQLite's quick check of the copy `name`: nothing when it finds the base sound, else
// what it found, on one line. `shm_copied`: a -shm file was copied beside it.
std::optional<std::string> damage_in_copy(const OpenFolder& folder, const std::string& name, bool shm_copied) {
  auto resolved = folder.resolved_path();
  if (!resolved) return resolved.error();
  const std::string uri = read_only_uri(*resolved / path_from_utf8(name), shm_copied);
  sqlite3* db = nullptr;
  std::optional<std::string> damage;
  sqlite3_stmt* check = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr) != SQLITE_OK) {
    damage = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  } else if (sqlite3_step(check) != SQLITE_ROW) {
    damage = sqlite3_errmsg(db);
  } else {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    std::string found = text != nullptr ? text : "";
    if (found != "ok") {
      // "*** in database main ***\nPage 12: ..." : the finding without the heading.
      if (found.starts_with("***")) {
        if (const auto end = found.find('\n'); end != std::string::npos) found.erase(0, end + 1);
      }
      std::replace(found.begin(), found.end(), '\n', ' ');
      damage = found;
    }
  }
  sqlite3_finalize(check);
  sqlite3_close(db);
  return damage;
}

// Keeps the 30 newest folders. Names are listed and removed through the held backups
// folder, and a link among them is removed itself, never what it points to.
void prune_backups(const OpenFolder& backups) {
  auto folders = backups.folder_names();
  if (!folders || folders->size() <= kBackupsKept) return;
  // Byte order of the names: the fixed-width time stamps sort oldest first.
  std::sort(folders->begin(), folders->end());
  for (std::size_t i = 0; i < folders->size() - kBackupsKept; ++i) (void)backups.remove_tree((*folders)[i]);
}

}  // namespace

ServerActivity server_activity(const ServerSupervisor& supervisor) {
  return supervisor.is_process_running() ? ServerActivity::may_be_writing : ServerActivity::stopped;
}

std::expected<BackupMade, std::string> create_backup(const InstallLayout& layout, ServerActivity activity,
                                                     std::chrono::system_clock::time_point when) {
  const LayoutEnvironment& env = layout.environment();
  const fs::path database = layout.database_path();
  if (!env.exists(database)) return std::unexpected(std::string("Base absente : aucune sauvegarde effectuee."));

  auto folder_failure = [](const std::string& error) {
    return std::unexpected("Creation du dossier de sauvegarde : " + error);
  };
  // The program-data root is taken as it is; everything below it is made through held
  // folders, so that no link planted in the place of a folder or file is followed.
  const fs::path backups_path = layout.backups_dir();
  const fs::path root_path = backups_path.parent_path();
  std::error_code ec;
  fs::create_directories(root_path, ec);
  if (ec) return folder_failure(ec.message());
  auto root = OpenFolder::open(root_path);
  if (!root) return folder_failure(root.error());
  auto backups = root->make_folder(utf8_from_path(backups_path.filename()));
  if (!backups) return folder_failure(backups.error());
  const std::string stamp = format_local_time(when, "%Y-%m-%d_%H-%M-%S");
  auto folder = backups->folder.make_folder(stamp);

  // The copy's files: the database and the names SQLite gives the files beside it.
  const std::string base = utf8_from_path(database.filename());
  const std::string companions[] = {base + "-wal", base + "-shm", base + "-journal"};
  std::vector<std::string> made;  // files of this backup, removed again on failure

  // On failure, take back what this backup made and prune nothing, so that an empty or
  // partial folder never pushes a good old backup out.
  // A folder is let go before it is removed: Windows removes no folder that is held open.
  // Nothing uses the held folders after this.
  auto undo = [&] {
    if (folder) {
      for (const auto& name : made) (void)folder->folder.remove_file(name);
      { const OpenFolder released = std::move(folder->folder); }
      if (folder->made) (void)backups->folder.remove_folder(stamp);
    }
    { const OpenFolder released = std::move(backups->folder); }
    if (backups->made) (void)root->remove_folder(utf8_from_path(backups_path.filename()));
  };
  if (!folder) {
    undo();
    return folder_failure(folder.error());
  }
  const OpenFolder& into = folder->folder;
  auto copy_failure = [&](const std::string& name, const std::string& error) {
    undo();
    return std::unexpected("Copie de la base : " + (name == base ? "" : name + " : ") + error);
  };

  // A backup made in the same second replaces the files of the earlier one. Anything
  // but a plain file in the place of one of them (a link, a folder) is a failure.
  for (const std::string& name : {base, companions[0], companions[1], companions[2]}) {
    auto kind = into.kind(name);
    if (!kind) return copy_failure(name, kind.error());
    if (*kind == OpenFolder::Kind::link) {
      return copy_failure(name, std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    }
    if (*kind != OpenFolder::Kind::absent && *kind != OpenFolder::Kind::file) {
      return copy_failure(name, std::make_error_code(std::errc::file_exists).message());
    }
    if (auto removed = into.remove_file(name); !removed) return copy_failure(name, removed.error());
  }

  bool copied = false;
  if (activity == ServerActivity::may_be_writing) {
    // SQLite refuses to read a base it finds damaged; the plain copy below still saves it.
    auto snapshot = snapshot_database(database, into, base);
    if (snapshot) {
      made.push_back(base);
      if (auto flushed = into.flush_file(base); !flushed) return copy_failure(base, flushed.error());
      copied = true;
    } else {
      (void)into.remove_file(base);
    }
  }
  if (!copied) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path source = database;
      source += suffix;
      if (!env.exists(source)) continue;
      const std::string name = base + suffix;
      auto copy = into.copy_file_in(source, name);  // flushed to disk, or removed
      if (copy) {
        made.push_back(name);
      } else if (*suffix == '\0') {
        return copy_failure(name, copy.error());
      }
      // A failed -wal or -shm copy is skipped; the others go on.
    }
  }

  const bool shm_copied = std::find(made.begin(), made.end(), companions[1]) != made.end();
  std::optional<std::string> damage = damage_in_copy(into, base, shm_copied);
  // Reading a base in WAL mode makes its -wal and -shm files when they are missing.
  for (const auto& name : companions) {
    if (std::find(made.begin(), made.end(), name) == made.end()) (void)into.remove_file(name);
  }

  // The new names must be on disk before the backup is said to be made: in the new
  // folder, in the backups folder, and in the root when the backups folder is new.
  std::vector<const OpenFolder*> holders{&into, &backups->folder};
  if (backups->made) holders.push_back(&*root);
  for (const OpenFolder* holder : holders) {
    if (auto flushed = holder->flush(); !flushed) {
      undo();
      return folder_failure(flushed.error());
    }
  }

  // A damaged copy prunes nothing: the older, maybe sound, backups all stay.
  if (!damage) prune_backups(backups->folder);
  return BackupMade{backups_path / path_from_utf8(stamp), std::move(damage)};
}

}  // namespace molavestra
