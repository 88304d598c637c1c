#pragma once
// The backup settings of the machine (a second destination for the backups: a USB
// disk, a mounted NAS, a network share) and the outcome of the last copy made there.
// Both are small text files in the program-data root, one "cle=valeur" per line
// (docs/backups.md). Settings are written whole under a temporary name, then renamed
// over the old file, so a reader never sees half a file.

#include "server/install_layout.h"
#include "storage/settings_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

inline constexpr std::string_view kBackupSettingsFile = "sauvegardes.conf";
inline constexpr std::string_view kExternalCopyRecordFile = "copie-externe.etat";

struct BackupSettings {
  // Where each sound backup is copied as well; none: backups stay on this machine.
  std::optional<std::filesystem::path> external_copy;
};

// The settings file parsed; a missing file is the default settings. Anything the
// file holds that cannot be understood is a French message naming the file and the
// line, never a guess.
std::expected<BackupSettings, std::string> parse_backup_settings(std::string_view text);
std::expected<BackupSettings, std::string> read_backup_settings(const InstallLayout& layout);

// Checks a destination given by a person: absolute, and outside the program-data
// root (a copy inside it would leave the machine with it).
std::expected<std::filesystem::path, std::string> check_external_destination(const InstallLayout& layout,
                                                                             std::string_view given);

std::string backup_settings_text(const BackupSettings& settings);
std::expected<void, std::string> write_backup_settings(const InstallLayout& layout, const BackupSettings& settings);

// The last attempt to copy a backup off the machine.
struct ExternalCopyRecord {
  std::string horodatage;  // local time, "%Y-%m-%d %H:%M:%S"
  bool succeeded = false;
  std::string folder;  // the copy's folder name (the backup's time stamp)
  std::string reason;  // why it failed
};

std::optional<ExternalCopyRecord> parse_external_copy_record(std::string_view text);
std::string external_copy_record_text(const ExternalCopyRecord& record);
std::optional<ExternalCopyRecord> read_external_copy_record(const InstallLayout& layout);
std::expected<void, std::string> write_external_copy_record(const InstallLayout& layout,
                                                            const ExternalCopyRecord& record);

}  // namespace molavestra
