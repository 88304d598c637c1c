/*
 * Runs automatic backups spaced by the age of the newest stamp-named folder in the backups
 * directory. Folder names are parsed into seconds, the newest is found by comparing names, and
 * time_until_backup_due turns its age into a wait. automatic_backup_round either returns that wait
 * or, holding the coordinator's automatic turn, makes a backup, reports one line and calls the
 * hook after a sound backup. start_automatic_backups repeats rounds on the runtime, rescheduling
 * after each until a round returns no wait, which happens once the quit has begun.
 */
#include "storage/automatic_backup.h"

#include "platform/local_time.h"
#include "platform/utf8_path.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace molavestra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The current time is formatted with this pattern so that it parses exactly like a folder name.
constexpr std::string_view kStampPattern = "%Y-%m-%d_%H-%M-%S";

// The digits of `text` from `at`, `count` of them; absent when one is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The caller must keep at + count within text; backup_stamp_seconds checks the length of 19
  // first. A sign or space is rejected, not skipped.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void report(const LineSink& lines, const std::expected<BackupMade, std::string>& made) {
  if (!made) {
    lines("[backup] sauvegarde automatique echec : " + made.error());
  } else if (made->damage) {
    lines("[backup] sauvegarde automatique, base endommagee, copie gardee : " + utf8_from_path(made->folder) + " (" +
          *made->damage + ")");
  } else {
    lines("[backup] sauvegarde automatique creee : " + utf8_from_path(made->folder));
  }
}

}  // namespace

// Seconds since the epoch as if the stamp were UTC, used only to compare stamps:
// "1970-01-02_00-00-01" gives 86400 + 1 = 86401.
std::optional<std::chrono::seconds> backup_stamp_seconds(std::string_view name) {
  // 2024-03-07_18-05-09
  if (name.size() != 19 || name[4] != '-' || name[7] != '-' || name[10] != '_' || name[13] != '-' || name[16] != '-') {
    return std::nullopt;
  }
  auto year = digits(name, 0, 4);
  auto month = digits(name, 5, 2);
  auto day = digits(name, 8, 2);
  auto hour = digits(name, 11, 2);
  auto minute = digits(name, 14, 2);
  auto second = digits(name, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() rejects days such as February 30, and the hour bound rejects 24-00-00.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

// Absent when the folder cannot be read or holds no subfolder with a valid stamp; files and other
// names are skipped.
std::optional<std::string> newest_backup_stamp(const fs::path& backups_dir) {
  std::optional<std::string> newest;
  std::error_code ec;
  fs::directory_iterator entries(backups_dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_entry& entry : entries) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || kind_ec) continue;
    std::string name = utf8_from_path(entry.path().filename());
    if (!backup_stamp_seconds(name)) continue;
    // Fixed width, year first: the greatest name is the newest.
    if (!newest || name > *newest) newest = std::move(name);
  }
  return newest;
}

// Newest 2024-03-07_18-00-00, now 2024-03-07_19-30-00, interval 2h: age 5400s, wait 7200 - 5400 =
// 1800s. No backup, or an unparsable stamp, means due now; a negative age (clock set back) waits a
// full interval.
std::chrono::seconds time_until_backup_due(const std::optional<std::string>& newest, std::string_view now,
                                           std::chrono::seconds interval) {
  if (!newest) return 0s;
  auto newest_at = backup_stamp_seconds(*newest);
  auto now_at = backup_stamp_seconds(now);
  if (!newest_at || !now_at) return 0s;
  const auto age = *now_at - *newest_at;
  if (age < 0s) return interval;
  if (age >= interval) return 0s;
  return interval - age;
}

std::optional<std::chrono::seconds> automatic_backup_round(const InstallLayout& layout, BackupCoordinator& coordinator,
                                                           const LineSink& lines,
                                                           const SoundBackupHook& after_sound_backup,
                                                           std::chrono::system_clock::time_point now,
                                                           std::chrono::seconds interval) {
  // No round starts once the quit has begun.
  if (coordinator.quit_begun()) return std::nullopt;
  const auto wait =
      time_until_backup_due(newest_backup_stamp(layout.backups_dir()), format_local_time(now, kStampPattern), interval);
  if (wait > 0s) return wait;

  // The turn is held until the function returns, covering the backup and its report.
  const AutomaticBackupTurn turn(coordinator);
  if (!turn) {
    // The quit's backup is the last; another automatic one already runs otherwise.
    if (coordinator.quit_begun()) return std::nullopt;
    return interval;
  }
  try {
    auto made = create_backup(layout, ServerActivity::may_be_writing, now);
    report(lines, made);
    // The hook runs only after a backup that succeeded with no damage.
    if (made && !made->damage && after_sound_backup) after_sound_backup(made->folder);
  } catch (const std::exception& failure) {
    lines(std::string("[backup] sauvegarde automatique annulee : ") + failure.what());
  } catch (...) {
    lines("[backup] sauvegarde automatique annulee : erreur inconnue");
  }
  return interval;
}

namespace {

struct Schedule {
  AutomaticBackupSettings settings;
};

// Each look runs one round as blocking work, then schedules the next look; the shared pointer
// keeps the settings alive along this chain.
void look(const std::shared_ptr<Schedule>& schedule) {
  (void)schedule->settings.runtime.spawn_blocking([schedule] {
    const AutomaticBackupSettings& s = schedule->settings;
    std::optional<std::chrono::seconds> next = s.interval;
    try {
      next = automatic_backup_round(s.layout, s.coordinator, s.lines, s.after_sound_backup,
                                    std::chrono::system_clock::now(), s.interval);
    } catch (...) {
      // A line could not be written: the next look comes all the same.
    }
    // An absent wait ends the chain: no further look is scheduled.
    if (next) (void)s.runtime.spawn_after(*next, [schedule] { look(schedule); });
  });
}

}  // namespace

// The first round runs right away; it waits only if a recent backup exists.
void start_automatic_backups(AutomaticBackupSettings settings) {
  look(std::make_shared<Schedule>(Schedule{std::move(settings)}));
}

}  // namespace molavestra
