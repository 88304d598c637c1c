#pragma once
// The automatic backup while the program runs: once the local server answers, a backup
// when the newest sound one is older than the interval (24 h), then a new look each
// time the interval may have run out. The server keeps running: the copy is SQLite's
// snapshot of the base.

#include "runtime/task_runtime.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"
#include "storage/backup.h"
#include "storage/backup_coordinator.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

inline constexpr std::chrono::seconds kAutomaticBackupInterval = std::chrono::hours(24);

// Local date and time written as a backup folder is named ("%Y-%m-%d_%H-%M-%S"), in
// seconds on a count of its own: only differences between two of them mean anything.
// Absent for any other text (a suffix, a field out of range, a wrong width).
std::optional<std::chrono::seconds> backup_stamp_seconds(std::string_view name);

// The newest sound backup of the folder: the greatest name of a sub-folder that is a
// whole time stamp. Other names (a copy kept by hand, "archive", a name with a suffix)
// are not the program's backups. Absent when there is none or the folder cannot be read.
std::optional<std::string> newest_backup_stamp(const std::filesystem::path& backups_dir);

// How long until an automatic backup is due, given the newest backup's stamp and the
// present local time as a stamp: zero when there is no backup or it is at least
// `interval` old; never more than `interval`, even when the newest backup looks to be
// from the future (a clock set back).
std::chrono::seconds time_until_backup_due(const std::optional<std::string>& newest, std::string_view now,
                                           std::chrono::seconds interval);

// One look: when a backup is due and its turn is given, makes it and writes its
// "[backup]" line. Answers the delay until the next look, or nothing when the quit has
// begun (no more automatic backups).
std::optional<std::chrono::seconds> automatic_backup_round(const InstallLayout& layout, BackupCoordinator& coordinator,
                                                           const LineSink& lines,
                                                           const SoundBackupHook& after_sound_backup,
                                                           std::chrono::system_clock::time_point now,
                                                           std::chrono::seconds interval = kAutomaticBackupInterval);

struct AutomaticBackupSettings {
  const InstallLayout& layout;
  TaskRuntime& runtime;
  BackupCoordinator& coordinator;
  LineSink lines;
  SoundBackupHook after_sound_backup;
  std::chrono::seconds interval = kAutomaticBackupInterval;
};

// Runs a first look at once on a blocking worker, then each later look on a runtime
// timer, until the quit begins or the runtime ends.
void start_automatic_backups(AutomaticBackupSettings settings);

}  // namespace molavestra
