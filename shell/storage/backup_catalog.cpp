/*
 * Checks SQLite bases and lists backup folders, then turns the result into one report in French,
 * as JSON or as text. collect_backup_state checks the working base, lists the local backups folder
 * and the external copy folder, and builds warnings from what it finds. Listing a side goes
 * through list_side, then list_backups, which sorts names with backup_names_newest_first and
 * backup_moment and checks each copy with check_base_at_rest. Every check ends in run_check. The
 * external folder is first probed on a detached thread with a time limit, so a share that hangs
 * never holds up the report.
 */
#include "storage/backup_catalog.h"

#include "storage/sqlite_handles.h"

#include "platform/local_time.h"
#include "platform/utf8_path.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

namespace molavestra {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Side names handed through list_backups to the progress callback, so a caller can tell which
// folder is being checked.
constexpr const char* kSideLocal = "locale";
constexpr const char* kSideExternal = "externe";

// Extended result codes are turned on in run_check, so only the low byte is compared: an extended
// code such as SQLITE_CORRUPT_VTAB still counts as damage.
bool is_damage(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

// For example, "*** in database main ***\nPage 12: x\nPage 13: y" becomes "Page 12: x Page 13: y",
// which fits one JSON value or one text line.
std::string one_line(std::string text) {
  // "*** in database main ***\nPage 12: ..." : the finding without the heading.
  if (text.starts_with("***")) {
    if (const auto end = text.find('\n'); end != std::string::npos) text.erase(0, end + 1);
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

BaseCheck run_check(const std::string& uri, CheckDepth depth) {
  sqlite3* db = nullptr;
  sqlite3_stmt* check = nullptr;
  BaseCheck result;
  // Prefers the connection's own message when a handle exists, since it is more specific than the
  // generic text for the code.
  auto failed = [&](int code) {
    result.verdict = is_damage(code) ? BaseCheck::Verdict::damaged : BaseCheck::Verdict::unreadable;
    result.finding = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  };
  // NOFOLLOW refuses a path that is itself a symbolic link, so the check never reads a file
  // reached through a link.
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    failed(rc);
  } else {
    sqlite3_extended_result_codes(db, 1);
    // A writer holding a lock for more than two seconds makes the step fail with a busy code,
    // which reports the base as unreadable rather than waiting on.
    sqlite3_busy_timeout(db, 2000);
    const char* sql = depth == CheckDepth::full ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check(1)";
    rc = sqlite3_prepare_v2(db, sql, -1, &check, nullptr);
    if (rc != SQLITE_OK) {
      failed(rc);
    } else if (rc = sqlite3_step(check); rc != SQLITE_ROW) {
      failed(rc);
    } else {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      const std::string found = text != nullptr ? text : "";
      if (found == "ok") {
        result.verdict = BaseCheck::Verdict::sound;
      } else {
        result.verdict = BaseCheck::Verdict::damaged;
        result.finding = one_line(found);
      }
    }
  }
  // Both calls do nothing on a null handle, so this one cleanup serves every path, including an
  // open that failed before a statement existed.
  sqlite3_finalize(check);
  sqlite3_close(db);
  return result;
}

BaseCheck absent_base(std::string why) { return BaseCheck{BaseCheck::Verdict::absent, std::move(why)}; }

// Whether the entry `name` is a regular file; a link, a FIFO or a folder is not.
std::expected<bool, std::string> is_plain_file(const OpenFolder& folder, const std::string& name) {
  auto kind = folder.kind(name);
  if (!kind) return std::unexpected(kind.error());
  return *kind == OpenFolder::Kind::file;
}

// The absent case leaves the switch and takes the final return, so every verdict has a word.
std::string verdict_word(BaseCheck::Verdict verdict) {
  switch (verdict) {
    case BaseCheck::Verdict::sound: return "saine";
    case BaseCheck::Verdict::damaged: return "endommagee";
    case BaseCheck::Verdict::unreadable: return "illisible";
    case BaseCheck::Verdict::absent: break;
  }
  return "absente";
}

// Whole days by integer division: 172799 s is 1 day, giving "1 jour"; only more than one day takes
// the plural.
std::string days_text(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400;
  return std::to_string(days) + (days > 1 ? " jours" : " jour");
}

// Binary units with one decimal: 1536 bytes gives "1.5 Kio", and 3221225472 bytes gives "3.0 Gio".
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f Gio", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  } else if (bytes >= 1024ull * 1024) {
    std::snprintf(text, sizeof text, "%.1f Mio", static_cast<double>(bytes) / (1024.0 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.1f Kio", static_cast<double>(bytes) / 1024.0);
  }
  return text;
}

// A negative age, from a stamp later than `now`, is shown as 0 min. Otherwise 3599 s gives "59
// min", 7200 s gives "2 h", and anything from one day up goes to days_text.
std::string age_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return days_text(seconds);
}

// The side's listing, or why there is none.
void list_side(BackupSide& side, const std::string& base_name, Clock::time_point now, const char* word,
               const CheckProgress& progress, bool trust_folder_path, const fs::path& root) {
  // Starts as an error so that both branches below only assign. A configured external folder is
  // opened by its full path; the local one is reached by opening the root and then its backups
  // child through it.
  std::expected<OpenFolder, std::string> folder = std::unexpected(std::string());
  if (trust_folder_path) {
    folder = OpenFolder::open(side.folder);
  } else {
    // The backups folder of the data root: the root is trusted, a link in the place of
    // its backups folder is not followed.
    auto held_root = OpenFolder::open(root);
    if (held_root) {
      folder = held_root->open_folder(utf8_from_path(side.folder.filename()));
    } else {
      folder = std::unexpected(held_root.error());
    }
  }
  // On either failure the side keeps an empty list and carries the reason instead.
  if (!folder) {
    side.unreachable = folder.error();
    return;
  }
  auto listed = list_backups(*folder, base_name, now, word, progress);
  if (!listed) {
    side.unreachable = listed.error();
    return;
  }
  side.backups = std::move(*listed);
}

nlohmann::ordered_json side_json(const BackupSide& side) {
  nlohmann::ordered_json j;
  j["configuree"] = side.configured;
  // Keys keep their insertion order, and a side that is not configured gives null for its folder
  // and false for "accessible".
  j["dossier"] = side.configured ? nlohmann::ordered_json(utf8_from_path(side.folder)) : nlohmann::ordered_json();
  j["accessible"] = side.configured && !side.unreachable;
  j["raison"] = side.unreachable ? nlohmann::ordered_json(*side.unreachable) : nlohmann::ordered_json();
  auto list = nlohmann::ordered_json::array();
  for (const BackupEntry& entry : side.backups) {
    nlohmann::ordered_json e;
    e["nom"] = entry.name;
    e["date"] = entry.date ? nlohmann::ordered_json(*entry.date) : nlohmann::ordered_json();
    e["taille"] = entry.size;
    e["saine"] = entry.check.sound();
    e["etat"] = verdict_word(entry.check.verdict);
    e["constat"] = entry.check.sound() ? nlohmann::ordered_json() : nlohmann::ordered_json(entry.check.finding);
    list.push_back(std::move(e));
  }
  j["sauvegardes"] = std::move(list);
  // The first sound entry is the newest one because list_backups returns stamped names newest
  // first.
  const BackupEntry* newest = side.newest_sound();
  j["derniere_saine"] = newest ? nlohmann::ordered_json(newest->name) : nlohmann::ordered_json();
  // Null when the newest sound entry has no stamped name and so no age.
  j["age_derniere_saine_secondes"] =
      newest && newest->age_seconds ? nlohmann::ordered_json(*newest->age_seconds) : nlohmann::ordered_json();
  return j;
}

void side_text(std::string& out, const char* title, const BackupSide& side) {
  out += std::string(title) + " : ";
  if (!side.configured) {
    out += "aucune (molavestra-ctl copie_externe <dossier> pour en choisir une)\n";
    return;
  }
  out += utf8_from_path(side.folder) + '\n';
  if (side.unreachable) {
    out += "  inaccessible : " + *side.unreachable + '\n';
    return;
  }
  if (side.backups.empty()) out += "  aucune sauvegarde\n";
  for (const BackupEntry& entry : side.backups) {
    out += "  " + entry.name + "  " + size_text(entry.size) + "  ";
    // A sound copy shows only the word; any other verdict is followed by what the check found.
    out += entry.check.sound() ? "saine" : verdict_word(entry.check.verdict) + " : " + entry.check.finding;
    out += '\n';
  }
  if (const BackupEntry* newest = side.newest_sound(); newest && newest->age_seconds) {
    out += "  derniere sauvegarde saine il y a " + age_text(*newest->age_seconds) + '\n';
  }
}

}  // namespace

// Anything at `name` that is not a plain file is unreadable, except an absent entry, which is its
// own verdict. "immutable=1" has SQLite read the copy as a file that will not change, so it takes
// no locks on it.
BaseCheck check_base_at_rest(const OpenFolder& folder, const std::string& name, CheckDepth depth) {
  auto plain = is_plain_file(folder, name);
  if (!plain) return BaseCheck{BaseCheck::Verdict::unreadable, plain.error()};
  // is_plain_file answers false for an absent entry too, so the kind is asked again to tell
  // absence apart from a link, folder or pipe.
  if (!*plain) {
    auto kind = folder.kind(name);
    if (kind && *kind == OpenFolder::Kind::absent) return absent_base("base absente de la sauvegarde");
    return BaseCheck{BaseCheck::Verdict::unreadable, name + " n'est pas un fichier ordinaire"};
  }
  auto resolved = folder.resolved_path();
  if (!resolved) return BaseCheck{BaseCheck::Verdict::unreadable, resolved.error()};
  return run_check(sqlite::file_uri(*resolved / path_from_utf8(name), "immutable=1"), depth);
}

BaseCheck check_working_base(const InstallLayout& layout) {
  const fs::path database = layout.database_path();
  auto data = OpenFolder::open(database.parent_path());
  // A data folder that cannot be opened is reported as an absent base, with the reason as the
  // finding.
  if (!data) return absent_base(data.error());
  const std::string name = utf8_from_path(database.filename());
  auto plain = is_plain_file(*data, name);
  if (!plain) return BaseCheck{BaseCheck::Verdict::unreadable, plain.error()};
  if (!*plain) {
    auto kind = data->kind(name);
    if (kind && *kind == OpenFolder::Kind::absent) return absent_base("base absente");
    return BaseCheck{BaseCheck::Verdict::unreadable, name + " n'est pas un fichier ordinaire"};
  }
  auto resolved = data->resolved_path();
  if (!resolved) return BaseCheck{BaseCheck::Verdict::unreadable, resolved.error()};
  const fs::path path = *resolved / path_from_utf8(name);

  // Bytes 18 and 19 of the header say 2 in WAL mode. SQLite reading such a base
  // read-only would make the -wal and -shm files it lacks; with both there (the server
  // has it open), the -shm is read without being written. Without them nobody has the
  // base open in WAL mode: it is read as it stands on disk.
  auto header = data->read_file(name, 100);
  // A header that cannot be read, or is shorter than 20 bytes, counts as not WAL, and the base is
  // opened with plain mode=ro.
  const bool wal = header && header->size() >= 20 && (*header)[18] == 2 && (*header)[19] == 2;
  const char* parameters = "mode=ro";
  if (wal) {
    auto with_wal = is_plain_file(*data, name + "-wal");
    auto with_shm = is_plain_file(*data, name + "-shm");
    // An error while looking at -wal or -shm counts as the file missing, which falls back to
    // immutable reading.
    const bool live = with_wal && *with_wal && with_shm && *with_shm;
    parameters = live ? "mode=ro&readonly_shm=1" : "immutable=1";
  }
  return run_check(sqlite::file_uri(path, parameters), CheckDepth::quick);
}

// The promise is shared with the thread, so a thread that finishes after the caller has given up
// still sets a live promise. On timeout the answer is nothing and the thread is left running. A
// path that exists but is not a directory gives "dossier introuvable".
std::optional<std::expected<void, std::string>> folder_answer(const fs::path& folder, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto future = answer->get_future();
  std::thread([answer, folder] {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      answer->set_value({});
    } else {
      answer->set_value(std::unexpected(ec ? ec.message() : std::string("dossier introuvable")));
    }
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

const BackupEntry* BackupSide::newest_sound() const {
  for (const BackupEntry& entry : backups) {
    if (entry.check.sound()) return &entry;
  }
  return nullptr;
}

// Unlike backup_time in backup.cpp, this gives a system_clock moment through mktime. Only field
// ranges are checked here; mktime then places the fields by the machine's time zone rules.
std::optional<Clock::time_point> backup_moment(std::string_view name) {
  // "%Y-%m-%d_%H-%M-%S", exactly.
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (name.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (name[i] - '0');
    return value;
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  parts.tm_isdst = -1;  // the machine's rules decide, as they did for the name
  const std::time_t seconds = std::mktime(&parts);
  // mktime answers -1 when it cannot represent the fields, and the name then counts as unstamped.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(seconds);
}

// Keeps only sub-folders whose names do not begin with a dot, so the hidden work folders of a
// backup being made never appear. An entry whose kind cannot be read is dropped too.
std::expected<std::vector<std::string>, std::string> backup_names_newest_first(const OpenFolder& folder) {
  auto names = folder.folder_names();
  if (!names) return std::unexpected(names.error());
  std::erase_if(*names, [&](const std::string& name) {
    auto kind = folder.kind(name);
    return !kind || *kind != OpenFolder::Kind::folder || name.starts_with('.');
  });
  // Time-stamped names (fixed width, year first) in reverse, then the others.
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    const bool stamped_a = backup_moment(a).has_value();
    const bool stamped_b = backup_moment(b).has_value();
    if (stamped_a != stamped_b) return stamped_a;
    return stamped_a ? a > b : a < b;
  });
  return names;
}

// Two passes: names, dates and ages are set for every entry first, so progress can report the
// total. The second pass opens and checks each entry, calling progress with a 1-based index before
// each check.
std::expected<std::vector<BackupEntry>, std::string> list_backups(const OpenFolder& folder,
                                                                  const std::string& base_name, Clock::time_point now,
                                                                  std::string_view side,
                                                                  const CheckProgress& progress) {
  auto names = backup_names_newest_first(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<BackupEntry> entries;
  for (auto& name : *names) {
    BackupEntry entry;
    entry.name = std::move(name);
    if (auto when = backup_moment(entry.name)) {
      entry.date = format_local_time(*when, "%Y-%m-%d %H:%M:%S");
      // Negative when the stamp is later than `now`; age_text shows such an age as 0 min.
      entry.age_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *when).count();
    }
    entries.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    BackupEntry& entry = entries[i];
    if (progress) progress(side, i + 1, entries.size(), entry.name);
    // A backup folder that cannot be opened is unreadable, with size 0.
    auto held = folder.open_folder(entry.name);
    if (!held) {
      entry.check = BaseCheck{BaseCheck::Verdict::unreadable, held.error()};
      continue;
    }
    // Only files directly in the backup folder are counted; a listing or size that fails leaves
    // the total lower, without error.
    if (auto files = held->file_names()) {
      for (const auto& file : *files) {
        if (auto size = held->file_size(file)) entry.size += *size;
      }
    }
    entry.check = check_base_at_rest(*held, base_name, CheckDepth::quick);
  }
  return entries;
}

BackupState collect_backup_state(const InstallLayout& layout, Clock::time_point now, const CheckProgress& progress) {
  BackupState state;
  state.database = layout.database_path();
  const std::string base_name = utf8_from_path(state.database.filename());
  state.working = check_working_base(layout);

  state.local.folder = layout.backups_dir();
  std::error_code ec;
  // Without a program-data root the local side stays empty with no reason, which leads to the "no
  // sound backup" warning below.
  if (fs::exists(layout.program_data_root(), ec)) {
    list_side(state.local, base_name, now, kSideLocal, progress, false, layout.program_data_root());
    // No backups folder yet is no backup, not an unreachable folder.
    if (state.local.unreachable && !fs::exists(state.local.folder, ec)) state.local.unreachable.reset();
  }

  auto settings = read_backup_settings(layout);
  if (!settings) state.settings_problem = settings.error();
  // A settings error leaves the external side not configured, and its warnings below are skipped.
  if (settings && settings->external_copy) {
    state.external.folder = *settings->external_copy;
    // A share that does not answer is said, not waited on.
    const auto answer = folder_answer(state.external.folder, std::chrono::seconds(10));
    if (!answer) {
      state.external.unreachable = std::string("ne repond pas");
    } else if (!*answer) {
      state.external.unreachable = answer->error();
    } else {
      list_side(state.external, base_name, now, kSideExternal, progress, true, {});
    }
  } else {
    state.external.configured = false;
  }
  state.last_external_copy = read_external_copy_record(layout);

  // What a person must act on, the damaged working base first.
  std::vector<std::string>& warnings = state.warnings;
  // Checked first so that the damaged-base warning can name the backup to restore.
  const BackupEntry* newest_local = state.local.newest_sound();
  if (state.working.verdict == BaseCheck::Verdict::damaged) {
    std::string text = "La base de donnees en service est endommagee (" + state.working.finding + "). ";
    if (newest_local) {
      text += "Restaurez la sauvegarde saine la plus recente, " + newest_local->name +
              " : bouton \"Restaurer cette sauvegarde\" ou molavestra-ctl restaurer. La base actuelle sera "
              "gardee de cote.";
    } else {
      text += "Aucune sauvegarde saine n'est disponible sur cette machine : appelez le support avant toute saisie.";
    }
    warnings.push_back(std::move(text));
  } else if (state.working.verdict == BaseCheck::Verdict::unreadable) {
    warnings.push_back("La base de donnees en service n'a pas pu etre verifiee : " + state.working.finding);
  }
  // Ages must be strictly greater than this limit to warn; within each side only the first
  // matching case (unreachable, none sound, too old) gives a warning.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kBackupWarningAge).count();
  if (state.local.unreachable) {
    warnings.push_back("Dossier des sauvegardes illisible (" + utf8_from_path(state.local.folder) +
                       ") : " + *state.local.unreachable);
  } else if (!newest_local) {
    warnings.push_back("Aucune sauvegarde saine sur cette machine.");
  } else if (newest_local->age_seconds && *newest_local->age_seconds > limit) {
    warnings.push_back("Aucune sauvegarde saine depuis " + days_text(*newest_local->age_seconds) +
                       " (la derniere : " + newest_local->name + ").");
  }
  if (state.settings_problem) warnings.push_back(*state.settings_problem);
  if (state.external.configured) {
    const std::string where = utf8_from_path(state.external.folder);
    const BackupEntry* newest_external = state.external.newest_sound();
    if (state.external.unreachable) {
      warnings.push_back("Copie externe inaccessible (" + where + ") : " + *state.external.unreachable);
    } else if (!newest_external) {
      warnings.push_back("Aucune copie externe saine dans " + where + ".");
    } else if (newest_external->age_seconds && *newest_external->age_seconds > limit) {
      warnings.push_back("Aucune copie externe saine depuis " + days_text(*newest_external->age_seconds) + " (" +
                         where + ").");
    }
    // Reported even when a sound external copy exists, since the record describes only the latest
    // attempt.
    if (state.last_external_copy && !state.last_external_copy->succeeded) {
      warnings.push_back("Derniere copie externe impossible (" + state.last_external_copy->horodatage +
                         ") : " + state.last_external_copy->reason);
    }
  }
  // The report's stamp comes from the clock at the end of the gathering, while ages were measured
  // against `now`.
  state.horodatage = format_local_time(Clock::now(), "%Y-%m-%d %H:%M:%S");
  return state;
}

std::string backup_state_to_json(const BackupState& state) {
  nlohmann::ordered_json j;
  j["horodatage"] = state.horodatage;
  nlohmann::ordered_json base;
  base["chemin"] = utf8_from_path(state.database);
  base["etat"] = verdict_word(state.working.verdict);
  base["constat"] = state.working.sound() ? nlohmann::ordered_json() : nlohmann::ordered_json(state.working.finding);
  j["base"] = std::move(base);
  j["locales"] = side_json(state.local);
  j["externes"] = side_json(state.external);
  if (const auto& record = state.last_external_copy) {
    nlohmann::ordered_json r;
    r["horodatage"] = record->horodatage;
    r["resultat"] = record->succeeded ? "ok" : "echec";
    r["dossier"] = record->folder;
    r["raison"] = record->succeeded ? nlohmann::ordered_json() : nlohmann::ordered_json(record->reason);
    j["derniere_copie_externe"] = std::move(r);
  } else {
    j["derniere_copie_externe"] = nullptr;
  }
  j["avertissements"] = state.warnings;
  // Compact output; any invalid UTF-8, such as in a folder name, is replaced with the replacement
  // character instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string backup_state_to_text(const BackupState& state) {
  std::string out;
  // Warnings come first, followed by a blank line only when there is at least one.
  for (const auto& warning : state.warnings) out += "Attention : " + warning + '\n';
  if (!state.warnings.empty()) out += '\n';
  out += "Etat des sauvegardes le " + state.horodatage + '\n';
  out += "Base en service : " + utf8_from_path(state.database) + " (" + verdict_word(state.working.verdict);
  if (!state.working.sound() && !state.working.finding.empty()) out += " : " + state.working.finding;
  out += ")\n";
  side_text(out, "Sauvegardes locales", state.local);
  side_text(out, "Copie externe", state.external);
  if (const auto& record = state.last_external_copy) {
    out += "Derniere copie externe : " + record->horodatage + " " +
           (record->succeeded ? "reussie (" + record->folder + ")" : "impossible : " + record->reason) + '\n';
  }
  return out;
}

}  // namespace molavestra
