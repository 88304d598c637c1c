#pragma once
// Putting a backup back in place of the working base.

#include "server/server_supervisor.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

// Which backup to restore.
struct RestoreSource {
  enum class Kind { newest_sound, local_name, folder };
  Kind kind = Kind::newest_sound;
  std::string name;              // local_name: a folder name of the local backups folder
  std::filesystem::path folder;  // folder: any backup folder (one from another PC)

  // What a person typed: nothing is the newest sound local backup, a bare name one of
  // the local backups, anything with a separator a folder path.
  static RestoreSource from_argument(std::optional<std::string_view> argument);
};

struct RestoreDone {
  std::filesystem::path source;                    // the backup folder restored
  std::optional<std::filesystem::path> set_aside;  // where the replaced base went
  bool server_was_running = false;
  std::optional<std::string> server_start;  // server restarted: nothing, or why it did not come back
};

// The folder that keeps a replaced base, in the data folder; nothing ever removes it.
inline constexpr std::string_view kSetAsidePrefix = "avant-restauration-";

// Restores a backup: its base is copied beside the working base under a temporary
// name, checked whole by SQLite (a damaged backup is refused and nothing changes), the
// server is stopped, the working base with its -wal/-shm/-journal files is moved into
// data/avant-restauration-{horodatage}/, and the copy is renamed into place and
// flushed; the server is started again when it was running. A failure after the stop
// puts the working base back as it was. Each step is told on `lines`.
std::expected<RestoreDone, std::string> restore_backup(
    const ServerSupervisor& supervisor, const RestoreSource& source, const LineSink& lines,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace molavestra
