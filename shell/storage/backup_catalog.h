#pragma once
// What the machine's backups look like: the backups here and in the second
// destination, newest first, each checked by SQLite; the state of the working base;
// and the warnings a person must act on.

#include "platform/open_folder.h"
#include "server/install_layout.h"
#include "storage/backup_settings.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

// What SQLite says of a base.
struct BaseCheck {
  enum class Verdict { sound, damaged, unreadable, absent };
  Verdict verdict = Verdict::absent;
  std::string finding;  // damaged: SQLite's finding on one line; unreadable: why
  bool sound() const { return verdict == Verdict::sound; }
};

enum class CheckDepth { quick, full };

// Checks the base `name` of a folder that nobody writes (a backup): read as an
// immutable file, so nothing is written beside it, no lock is taken and no -wal
// content is read. Never follows a link.
BaseCheck check_base_at_rest(const OpenFolder& folder, const std::string& name, CheckDepth depth);

// SQLite's quick check of the working base, read-only, which the server may be
// writing meanwhile: no -shm, -wal or journal is made or written by the check.
BaseCheck check_working_base(const InstallLayout& layout);

struct BackupEntry {
  std::string name;                 // the folder's name
  std::optional<std::string> date;  // "%Y-%m-%d %H:%M:%S" when the name is a time stamp
  std::optional<std::int64_t> age_seconds;
  std::uint64_t size = 0;  // bytes of the regular files in it
  BaseCheck check;
};

struct BackupSide {
  std::filesystem::path folder;
  bool configured = true;                  // false: no second destination is set
  std::optional<std::string> unreachable;  // why the folder cannot be listed
  std::vector<BackupEntry> backups;        // newest first
  const BackupEntry* newest_sound() const;
};

struct BackupState {
  std::string horodatage;
  std::filesystem::path database;
  BaseCheck working;
  BackupSide local;
  BackupSide external;
  std::optional<std::string> settings_problem;
  std::optional<ExternalCopyRecord> last_external_copy;
  std::vector<std::string> warnings;  // the damaged working base first
};

// Called before each check: which side ("locale" or "externe"), the position among
// that side's backups (from 1), their count and the folder's name.
using CheckProgress =
    std::function<void(std::string_view side, std::size_t position, std::size_t count, std::string_view name)>;

// No sound backup for this long is a warning; so is no copy off the machine for this
// long while a destination is set.
inline constexpr std::chrono::hours kBackupWarningAge{7 * 24};

// Whether `folder` is a folder, or nothing when the system does not say within
// `limit` (an unplugged network share can hold a caller for minutes). The question is
// asked on a thread of its own that may outlive the wait.
std::optional<std::expected<void, std::string>> folder_answer(const std::filesystem::path& folder,
                                                              std::chrono::milliseconds limit);

// The moment that a time-stamped folder name stands for, read in local time; nothing
// for other names.
std::optional<std::chrono::system_clock::time_point> backup_moment(std::string_view name);

// The names of the backup folders of `folder`, newest first (time-stamped names by
// time, then the others by name): real folders only, neither links nor the copies
// under way (names starting with a dot).
std::expected<std::vector<std::string>, std::string> backup_names_newest_first(const OpenFolder& folder);

// The backups of one folder, newest first (time-stamped names by time, then the others
// by name), each checked. Links among the entries are not listed.
std::expected<std::vector<BackupEntry>, std::string> list_backups(const OpenFolder& folder,
                                                                  const std::string& base_name,
                                                                  std::chrono::system_clock::time_point now,
                                                                  std::string_view side = "locale",
                                                                  const CheckProgress& progress = {});

BackupState collect_backup_state(const InstallLayout& layout,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                 const CheckProgress& progress = {});

std::string backup_state_to_json(const BackupState& state);
std::string backup_state_to_text(const BackupState& state);

}  // namespace molavestra
