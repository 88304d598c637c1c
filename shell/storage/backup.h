#pragma once
// The time-stamped backups of the working database.

#include "server/install_layout.h"
#include "server/server_supervisor.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace molavestra {

// Whether the server may still be writing the working database during a backup.
enum class ServerActivity { stopped, may_be_writing };

// A server process still listed (running, or a stop that failed) may write the database.
ServerActivity server_activity(const ServerSupervisor& supervisor);

// A backup that was made: its folder and, when SQLite's quick check of the copy found
// it damaged, what the check said (the copy is kept and nothing was pruned, so damaged
// copies never push a good one out).
struct BackupMade {
  std::filesystem::path folder;
  std::optional<std::string> damage;
};

// Copies the working database (and its -wal/-shm files) into a new time-stamped
// folder of the backups folder, flushes it all to disk and keeps the 30 newest folders.
// With a server that may still be writing, copying the files could catch a
// half-written state; the database is then read through SQLite as one consistent
// snapshot into the same file name, and the -wal/-shm files are not copied. When
// SQLite cannot read it that way, the files are copied as they are.
// Nothing made under the backups folder follows a symbolic link: a link in the place
// of the backups folder, of the time-stamped folder or of one of the copy's files is
// a failure. On any failure ("Creation du dossier de sauvegarde : ..." for the
// folders, "Copie de la base : ..." for the files) what this backup made is removed
// and nothing is pruned.
std::expected<BackupMade, std::string> create_backup(
    const InstallLayout& layout, ServerActivity activity = ServerActivity::stopped,
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

inline constexpr std::size_t kBackupsKept = 30;

}  // namespace molavestra
