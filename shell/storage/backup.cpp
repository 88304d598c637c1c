#include "storage/backup.h"

#include "platform/local_time.h"
#include "platform/open_folder.h"
#include "platform/utf8_path.h"
#include "storage/sqlite_handles.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace molavestra {
namespace fs = std::filesystem;
namespace chrono = std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStampPattern = "%Y-%m-%d_%H-%M-%S";
// The folder of a backup being made: not a time stamp, so never taken for a backup,
// and hidden from a casual listing.
constexpr std::string_view kWorkPrefix = ".en-cours-";
// How long a snapshot waits for a writer's transaction to end before giving up.
constexpr auto kWriterWait = 30s;
// How many following seconds a backup tries when its own second's name is taken.
constexpr int kNameTries = 60;

std::unexpected<std::string> folder_failure(const std::string& error) {
  return std::unexpected("Creation du dossier de sauvegarde : " + error);
}

std::string system_text(std::errc error) { return std::make_error_code(error).message(); }

// ---------------------------------------------------------------------------------
// The sources: the working database and the files SQLite keeps beside it.

struct Source {
  std::string name;
  bool present = false;                 // a plain file is there
  std::optional<std::string> unusable;  // something else is there: why it cannot be read
};

struct Sources {
  fs::path database;
  Source base;
  Source wal;
  Source shm;
  Source journal;

  fs::path path_of(const Source& source) const { return database.parent_path() / path_from_utf8(source.name); }
};

std::unexpected<std::string> copy_failure(const Sources& sources, const std::string& name, const std::string& error) {
  return std::unexpected("Copie de la base : " + (name == sources.base.name ? "" : name + " : ") + error);
}

// What is at `name` in the data folder, links not followed. SQLite opens these files by
// name: only a plain file may reach it, never a link to another file or a pipe.
Source examine(const OpenFolder& data, std::string name) {
  Source source{std::move(name), false, std::nullopt};
  auto kind = data.kind(source.name);
  if (!kind) {
    source.unusable = kind.error();
  } else if (*kind == OpenFolder::Kind::file) {
    source.present = true;
  } else if (*kind == OpenFolder::Kind::link) {
    source.unusable = system_text(std::errc::too_many_symbolic_link_levels);
  } else if (*kind == OpenFolder::Kind::folder) {
    source.unusable = system_text(std::errc::is_a_directory);
  } else if (*kind == OpenFolder::Kind::other) {
    source.unusable = system_text(std::errc::invalid_argument);
  }
  return source;
}

std::expected<Sources, std::string> examine_sources(const InstallLayout& layout) {
  Sources sources;
  sources.database = layout.database_path();
  if (!layout.environment().exists(sources.database)) {
    return std::unexpected(std::string("Base absente : aucune sauvegarde effectuee."));
  }
  const std::string base = utf8_from_path(sources.database.filename());
  sources.base.name = base;
  auto data = OpenFolder::open(sources.database.parent_path());
  if (!data) return copy_failure(sources, base, data.error());
  sources.base = examine(*data, base);
  if (sources.base.unusable) return copy_failure(sources, base, *sources.base.unusable);
  if (!sources.base.present) return copy_failure(sources, base, system_text(std::errc::no_such_file_or_directory));
  sources.wal = examine(*data, base + "-wal");
  sources.shm = examine(*data, base + "-shm");
  sources.journal = examine(*data, base + "-journal");
  return sources;
}

// ---------------------------------------------------------------------------------
// The places under the backups folder, and the undo of a backup that fails.

struct Places {
  OpenFolder root;
  std::string backups_name;
  OpenFolder::Made backups;
  std::optional<OpenFolder> work;  // this backup's own folder, held while it is made
  std::string work_name;           // its name: temporary, then time-stamped
};

// Takes back, unless the backup is kept, what it made: its folder with everything in
// it, and the backups folder when this backup made it. Nothing is pruned then, so that
// an empty or partial folder never pushes a good old backup out.
class UndoUnlessKept {
 public:
  explicit UndoUnlessKept(Places& places) : places_(places) {}
  UndoUnlessKept(const UndoUnlessKept&) = delete;
  UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;
  ~UndoUnlessKept() {
    if (kept_) return;
    // A folder is let go before it is removed: Windows removes no folder held open.
    if (places_.work) {
      places_.work.reset();
      (void)places_.backups.folder.remove_tree(places_.work_name);
    }
    { const OpenFolder released = std::move(places_.backups.folder); }
    if (places_.backups.made) (void)places_.root.remove_folder(places_.backups_name);
  }
  void keep() { kept_ = true; }

 private:
  Places& places_;
  bool kept_ = false;
};

// The program-data root is taken as it is; everything below it is made through held
// folders, so that no link planted in the place of a folder or file is followed.
std::expected<Places, std::string> open_backups_folder(const InstallLayout& layout) {
  const fs::path backups_path = layout.backups_dir();
  const fs::path root_path = backups_path.parent_path();
  std::error_code ec;
  fs::create_directories(root_path, ec);
  if (ec) return folder_failure(ec.message());
  auto root = OpenFolder::open(root_path);
  if (!root) return folder_failure(root.error());
  std::string backups_name = utf8_from_path(backups_path.filename());
  auto backups = root->make_folder(backups_name);
  if (!backups) return folder_failure(backups.error());
  return Places{std::move(*root), std::move(backups_name), std::move(*backups), std::nullopt, {}};
}

// Folders of backups that were killed half-way; one still being made (by another
// thread or program) is in use and stays.
void remove_leftovers(const OpenFolder& backups) {
  auto folders = backups.folder_names();
  if (!folders) return;
  for (const auto& name : *folders) {
    if (name.starts_with(kWorkPrefix)) (void)backups.remove_tree_unless_in_use(name);
  }
}

std::expected<void, std::string> make_work_folder(Places& places, const std::string& stamp) {
  std::random_device seed;
  char tag[17];
  std::snprintf(tag, sizeof tag, "%08x%08x", seed(), seed());
  std::string name = std::string(kWorkPrefix) + stamp + "-" + tag;
  auto work = places.backups.folder.make_folder_in_use(name);
  if (!work) return std::unexpected(work.error());
  places.work.emplace(std::move(*work));
  places.work_name = std::move(name);
  return {};
}

// ---------------------------------------------------------------------------------
// The copy.

// SQLite could not read the file as a base at all: what a plain copy still saves.
bool unreadable_base(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

// Reads the base through SQLite's online backup into the new empty file `name` of the
// work folder: one read transaction for the whole copy, so one consistent state even
// while another connection writes. A writer's transaction in the way is waited for.
// `read_write`: a journal is beside the base; SQLite rolls a cut write back before it
// reads, which takes a connection that may write. SQLite opens files by name: it gets
// a path with no link in it, may follow none, and writes no journal beside the copy.
std::expected<void, sqlite::Failure> snapshot_database(const fs::path& source, const OpenFolder& work,
                                                       const std::string& name, bool read_write) {
  if (auto created = work.create_file(name); !created) {
    return std::unexpected(sqlite::Failure{SQLITE_CANTOPEN, created.error()});
  }
  auto resolved = work.resolved_path();
  if (!resolved) return std::unexpected(sqlite::Failure{SQLITE_CANTOPEN, resolved.error()});

  auto from = sqlite::open(utf8_from_path(source),
                           (read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW);
  if (!from) return std::unexpected(from.error());
  auto to =
      sqlite::open(utf8_from_path(*resolved / path_from_utf8(name)), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!to) return std::unexpected(to.error());
  if (sqlite3_exec(to->get(), "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite::Failure{sqlite3_errcode(to->get()) & 0xFF, sqlite3_errmsg(to->get())});
  }
  // Short waits inside SQLite, the long one out here: a lock released meanwhile is
  // taken at the next try.
  sqlite3_busy_timeout(from->get(), 100);
  sqlite::Backup backup(sqlite3_backup_init(to->get(), "main", from->get(), "main"));
  if (!backup) return std::unexpected(sqlite::Failure{sqlite3_errcode(to->get()) & 0xFF, sqlite3_errmsg(to->get())});

  // All pages in one step: a copy in several steps would start again at every write
  // of another connection, and in rollback-journal mode hold the writers up as long.
  const auto give_up = chrono::steady_clock::now() + kWriterWait;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup.get(), -1) & 0xFF;
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(10ms);
  }
  const int finished = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite::Failure{rc, sqlite3_errstr(rc)});
  if (finished != SQLITE_OK) return std::unexpected(sqlite::Failure{finished & 0xFF, sqlite3_errmsg(to->get())});
  return {};
}

// Copies the base into the work folder; the names of the files made there.
std::expected<std::vector<std::string>, std::string> copy_database(const Sources& sources, const OpenFolder& work,
                                                                   ServerActivity activity) {
  const std::string& base = sources.base.name;
  // A journal there means a write was cut (or is under way): the base file alone may
  // hold half of it. Only SQLite, rolling it back first, reads such a base.
  const bool journal = sources.journal.present || sources.journal.unusable;
  if (activity == ServerActivity::may_be_writing || journal) {
    const Source* unusable = nullptr;
    for (const Source* companion : {&sources.journal, &sources.wal, &sources.shm}) {
      if (companion->unusable && unusable == nullptr) unusable = companion;
    }
    if (unusable == nullptr) {
      auto snapshot = snapshot_database(sources.database, work, base, journal);
      if (snapshot) {
        if (auto flushed = work.flush_file(base); !flushed) return copy_failure(sources, base, flushed.error());
        return std::vector<std::string>{base};
      }
      (void)work.remove_file(base);
      // A busy base is never copied under its writer; a base SQLite cannot read at all
      // is still saved as it is, unless a journal says its file is only half of it.
      if (journal || !unreadable_base(snapshot.error().code)) return copy_failure(sources, base, snapshot.error().text);
    } else if (journal) {
      return copy_failure(sources, unusable->name, *unusable->unusable);
    }
  }

  std::vector<std::string> made;
  if (auto copy = work.copy_file_in(sources.path_of(sources.base), base); !copy) {
    return copy_failure(sources, base, copy.error());
  }
  made.push_back(base);
  for (const Source* companion : {&sources.wal, &sources.shm}) {
    // A -wal or -shm that is not a plain file, or whose copy fails, is left out.
    if (!companion->present) continue;
    if (work.copy_file_in(sources.path_of(*companion), companion->name)) made.push_back(companion->name);
  }
  return made;
}

// The URI that opens `path` read-only; with `keep_shm`, the -shm file beside it is read
// and never written (SQLite otherwise rewrites a -shm it opens, even read-only).
std::string read_only_uri(const fs::path& path, bool keep_shm) {
  return sqlite::file_uri(path, keep_shm ? "mode=ro&readonly_shm=1" : "mode=ro");
}

// SQLite's quick check of the copy `name`: nothing when it finds the base sound, else
// what it found, on one line. `shm_copied`: a -shm file was copied beside it.
std::optional<std::string> damage_in_copy(const OpenFolder& work, const std::string& name, bool shm_copied) {
  auto resolved = work.resolved_path();
  if (!resolved) return resolved.error();
  auto db = sqlite::open(read_only_uri(*resolved / path_from_utf8(name), shm_copied),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW);
  if (!db) return db.error().text;
  auto check = sqlite::prepare(db->get(), "PRAGMA quick_check(1)");
  if (!check) return check.error().text;
  if (sqlite3_step(check->get()) != SQLITE_ROW) return std::string(sqlite3_errmsg(db->get()));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check->get(), 0));
  std::string found = text != nullptr ? text : "";
  if (found == "ok") return std::nullopt;
  // "*** in database main ***\nPage 12: ..." : the finding without the heading.
  if (found.starts_with("***")) {
    if (const auto end = found.find('\n'); end != std::string::npos) found.erase(0, end + 1);
  }
  std::replace(found.begin(), found.end(), '\n', ' ');
  return found;
}

// ---------------------------------------------------------------------------------
// Naming and flushing.

// The work folder takes the time-stamped name of `when`, or of the first free second
// after it: a name already taken keeps its backup.
std::expected<void, std::string> give_time_stamped_name(Places& places, chrono::system_clock::time_point when) {
  for (int second = 0; second < kNameTries; ++second) {
    const std::string stamp = format_local_time(when + chrono::seconds(second), kStampPattern);
    auto renamed = places.backups.folder.rename_held(*places.work, stamp);
    if (!renamed) return std::unexpected(renamed.error());
    if (*renamed) {
      places.work_name = stamp;
      return {};
    }
  }
  return std::unexpected(system_text(std::errc::file_exists));
}

// The new names must be on disk before the backup is said to be made: in the backups
// folder, and in the root when the backups folder is new.
std::expected<void, std::string> flush_names(const Places& places) {
  if (auto flushed = places.backups.folder.flush(); !flushed) return flushed;
  if (places.backups.made) return places.root.flush();
  return {};
}

void prune_backups(const OpenFolder& backups, chrono::system_clock::time_point when, const std::string& just_made) {
  auto folders = backups.folder_names();
  if (!folders) return;
  const auto now = backup_time(format_local_time(when, kStampPattern));
  if (!now) return;
  // Names are removed through the held backups folder; a link among them is removed
  // itself, never what it points to.
  for (const auto& name : backups_to_prune(std::move(*folders), *now, just_made)) (void)backups.remove_tree(name);
}

}  // namespace

ServerActivity server_activity(const ServerSupervisor& supervisor) {
  return supervisor.is_process_running() ? ServerActivity::may_be_writing : ServerActivity::stopped;
}

std::expected<BackupMade, std::string> create_backup(const InstallLayout& layout, ServerActivity activity,
                                                     chrono::system_clock::time_point when) {
  auto sources = examine_sources(layout);
  if (!sources) return std::unexpected(sources.error());
  auto places = open_backups_folder(layout);
  if (!places) return std::unexpected(places.error());
  remove_leftovers(places->backups.folder);
  if (auto made = make_work_folder(*places, format_local_time(when, kStampPattern)); !made) {
    UndoUnlessKept undo(*places);
    return folder_failure(made.error());
  }
  UndoUnlessKept undo(*places);
  const OpenFolder& work = *places->work;

  auto copied = copy_database(*sources, work, activity);
  if (!copied) return std::unexpected(copied.error());
  const auto& made = *copied;
  const auto was_copied = [&](const Source& source) {
    return std::find(made.begin(), made.end(), source.name) != made.end();
  };
  std::optional<std::string> damage = damage_in_copy(work, sources->base.name, was_copied(sources->shm));
  // Reading a base in WAL mode makes its -wal and -shm files when they are missing.
  for (const Source* companion : {&sources->wal, &sources->shm, &sources->journal}) {
    if (!was_copied(*companion)) (void)work.remove_file(companion->name);
  }
  if (auto flushed = work.flush(); !flushed) return folder_failure(flushed.error());

  if (auto named = give_time_stamped_name(*places, when); !named) return folder_failure(named.error());
  if (auto flushed = flush_names(*places); !flushed) return folder_failure(flushed.error());
  undo.keep();
  places->work.reset();

  // A damaged copy prunes nothing: the older, maybe sound, backups all stay.
  if (!damage) prune_backups(places->backups.folder, when, places->work_name);
  return BackupMade{layout.backups_dir() / path_from_utf8(places->work_name), std::move(damage)};
}

std::optional<chrono::local_seconds> backup_time(std::string_view name) {
  static constexpr std::string_view kShape = "0000-00-00_00-00-00";
  if (name.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == '0' ? !digit : name[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [name](std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (name[i] - '0');
    return value;
  };
  const chrono::year_month_day date{chrono::year{number(0, 4)}, chrono::month{static_cast<unsigned>(number(5, 2))},
                                    chrono::day{static_cast<unsigned>(number(8, 2))}};
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return chrono::local_days{date} + chrono::hours{hour} + chrono::minutes{minute} + chrono::seconds{second};
}

std::vector<std::string> backups_to_prune(std::vector<std::string> folders, chrono::local_seconds now,
                                          std::string_view just_made) {
  struct Candidate {
    chrono::local_seconds time;
    std::string name;
  };
  std::vector<Candidate> candidates;
  for (auto& name : folders) {
    const auto time = backup_time(name);
    if (time && *time <= now + chrono::days{1}) candidates.push_back({*time, std::move(name)});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.time > b.time; });  // newest first

  const auto today = chrono::floor<chrono::days>(now);
  const chrono::year_month_day today_date{today};
  const chrono::year_month this_month{today_date.year(), today_date.month()};
  std::set<chrono::local_days> days_seen;
  std::set<chrono::year_month> months_seen;
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    const auto day = chrono::floor<chrono::days>(candidate.time);
    const chrono::year_month_day date{day};
    const chrono::year_month month{date.year(), date.month()};
    const auto months_ago = (this_month - month).count();
    // Each rule looks at every candidate, so that the newest of a day or a month counts
    // there even when it is also among the newest.
    const bool newest_of_day = day <= today && day > today - chrono::days{kDaysKept} && days_seen.insert(day).second;
    const bool newest_of_month = months_ago >= 0 && months_ago < kMonthsKept && months_seen.insert(month).second;
    if (i < kBackupsKept || newest_of_day || newest_of_month || candidate.name == just_made) continue;
    removed.push_back(candidate.name);
  }
  std::reverse(removed.begin(), removed.end());  // oldest first
  return removed;
}

}  // namespace molavestra

namespace molavestra::sqlite {

std::string file_uri(const std::filesystem::path& path, std::string_view parameters) {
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
  uri += '?';
  uri += parameters;
  return uri;
}

}  // namespace molavestra::sqlite
