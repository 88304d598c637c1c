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
#include <string_view>
#include <vector>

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

// Copies the working database into a new time-stamped folder of the backups folder,
// checks the copy with SQLite's quick check, flushes it all to disk and prunes old
// backups (backups_to_prune). The copy is made under a temporary name beginning with a
// dot and takes its time-stamped name only once complete, checked and flushed; when
// that name is taken (two backups in one second, an hour that repeats) it takes the
// next free second, so that no earlier backup is ever replaced. Temporary folders left
// by a backup that was killed are removed by the next one.
//
// How the base is read:
// - server stopped, no "-journal" beside the base: its files (the base, "-wal",
//   "-shm") are copied as they are;
// - a server that may still be writing, or a "-journal" beside the base (a write that
//   was cut, which SQLite must roll back first): SQLite reads it as one consistent
//   snapshot (online backup) into the same file name, waiting for a writer's
//   transaction to end rather than copying the files under it; -wal/-shm are not
//   copied then. When SQLite cannot read the base at all (damaged beyond its header)
//   and no journal is there, the files are copied as they are.
//
// Sources beside the working database are opened without following a link and
// without waiting on a pipe; anything but a plain file in the base's place fails the
// backup, in a companion's place that companion is left out (or, with a journal
// beside the base, the backup fails). Nothing made under the backups folder follows
// a symbolic link. On any failure ("Creation du dossier de sauvegarde : ..." for the
// folders, "Copie de la base : ..." for the files) what this backup made is removed
// and nothing is pruned.
std::expected<BackupMade, std::string> create_backup(
    const InstallLayout& layout, ServerActivity activity = ServerActivity::stopped,
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// How many backups are kept: the 30 newest, plus the newest of each of the last 30 days
// and the newest of each of the last 12 months.
inline constexpr std::size_t kBackupsKept = 30;
inline constexpr int kDaysKept = 30;
inline constexpr int kMonthsKept = 12;

// The local time a backup folder's name stands for ("%Y-%m-%d_%H-%M-%S", a real date
// and time); nothing for any other name.
std::optional<std::chrono::local_seconds> backup_time(std::string_view name);

// The pruning rule over the names of the folders in the backups folder, at local time
// `now`: which of them to remove, oldest first. Only time-stamped names not later than
// a day after `now` take part (a clock once set wrong must not push every real backup
// out); `just_made` is never removed; every other name is left alone.
std::vector<std::string> backups_to_prune(std::vector<std::string> folders, std::chrono::local_seconds now,
                                          std::string_view just_made);

}  // namespace molavestra
