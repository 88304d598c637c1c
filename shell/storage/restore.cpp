#include "storage/restore.h"

#include "platform/local_time.h"
#include "platform/open_folder.h"
#include "platform/utf8_path.h"
#include "storage/backup_catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

// The backup's files beside the working base until they are checked and put in place.
constexpr const char* kIncomingSuffix = ".restauration";

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct HeldSource {
  OpenFolder folder;
  fs::path shown;
};

std::expected<HeldSource, std::string> hold_source(const InstallLayout& layout, const RestoreSource& source,
                                                   const std::string& base) {
  if (source.kind == RestoreSource::Kind::folder) {
    auto folder = OpenFolder::open(source.folder);
    if (!folder)
      return std::unexpected("Sauvegarde introuvable : " + utf8_from_path(source.folder) + " (" + folder.error() + ")");
    return HeldSource{std::move(*folder), source.folder};
  }
  const fs::path backups_path = layout.backups_dir();
  auto root = OpenFolder::open(layout.program_data_root());
  auto backups = root ? root->open_folder(utf8_from_path(backups_path.filename()))
                      : std::expected<OpenFolder, std::string>(std::unexpected(root.error()));
  if (!backups) {
    return std::unexpected("Dossier des sauvegardes illisible (" + utf8_from_path(backups_path) +
                           ") : " + backups.error());
  }
  auto names = backup_names_newest_first(*backups);
  if (!names) {
    return std::unexpected("Dossier des sauvegardes illisible (" + utf8_from_path(backups_path) +
                           ") : " + names.error());
  }
  std::string chosen;
  if (source.kind == RestoreSource::Kind::local_name) {
    // Only a name the listing shows: never a path, never a link.
    if (!is_plain_name(source.name) || std::find(names->begin(), names->end(), source.name) == names->end()) {
      return std::unexpected("Sauvegarde inconnue : " + source.name);
    }
    chosen = source.name;
  } else {
    for (const auto& name : *names) {
      auto candidate = backups->open_folder(name);
      if (candidate && check_base_at_rest(*candidate, base, CheckDepth::quick).sound()) {
        chosen = name;
        break;
      }
    }
    if (chosen.empty()) {
      return std::unexpected("Aucune sauvegarde saine a restaurer dans " + utf8_from_path(backups_path) + ".");
    }
  }
  auto folder = backups->open_folder(chosen);
  if (!folder) return std::unexpected("Sauvegarde illisible : " + chosen + " (" + folder.error() + ")");
  return HeldSource{std::move(*folder), backups_path / path_from_utf8(chosen)};
}

// SQLite's full check of the incoming copy; a -wal copied with it is written into it
// (and removed) on the way, so that one file is put in place. Nothing when sound, else
// what SQLite found.
std::optional<std::string> check_and_settle(const OpenFolder& data, const std::string& name) {
  auto resolved = data.resolved_path();
  if (!resolved) return resolved.error();
  const std::string path = utf8_from_path(*resolved / path_from_utf8(name));
  sqlite3* db = nullptr;
  sqlite3_stmt* check = nullptr;
  std::optional<std::string> problem;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &check, nullptr) != SQLITE_OK) {
    problem = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  } else if (sqlite3_step(check) != SQLITE_ROW) {
    problem = sqlite3_errmsg(db);
  } else {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    std::string found = text != nullptr ? text : "";
    if (found != "ok") {
      if (found.starts_with("***")) {
        if (const auto end = found.find('\n'); end != std::string::npos) found.erase(0, end + 1);
      }
      std::replace(found.begin(), found.end(), '\n', ' ');
      problem = found;
    }
  }
  sqlite3_finalize(check);
  if (!problem && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return problem;
}

void remove_incoming(const OpenFolder& data, const std::string& incoming) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)data.remove_file(incoming + suffix);
}

}  // namespace

RestoreSource RestoreSource::from_argument(std::optional<std::string_view> argument) {
  RestoreSource source;
  if (!argument || argument->empty()) return source;
  if (argument->find_first_of("/\\") != std::string_view::npos || *argument == "." || *argument == "..") {
    source.kind = Kind::folder;
    source.folder = path_from_utf8(*argument);
  } else {
    source.kind = Kind::local_name;
    source.name = std::string(*argument);
  }
  return source;
}

std::expected<RestoreDone, std::string> restore_backup(const ServerSupervisor& supervisor, const RestoreSource& source,
                                                       const LineSink& lines,
                                                       std::chrono::system_clock::time_point now) {
  auto say = [&](const std::string& line) {
    if (lines) lines(line);
  };
  const InstallLayout& layout = supervisor.layout();
  const fs::path database = layout.database_path();
  const std::string base = utf8_from_path(database.filename());

  auto held = hold_source(layout, source, base);
  if (!held) return std::unexpected(held.error());
  RestoreDone done;
  done.source = held->shown;
  const OpenFolder& from = held->folder;
  if (auto kind = from.kind(base); !kind || *kind != OpenFolder::Kind::file) {
    return std::unexpected("Pas de base " + base + " lisible dans " + utf8_from_path(done.source) + ".");
  }

  // The data folder, made when this machine has none yet.
  std::error_code ec;
  fs::create_directories(layout.program_data_root(), ec);
  auto root = OpenFolder::open(layout.program_data_root());
  if (!root) return std::unexpected("Dossier de donnees inaccessible : " + root.error());
  auto data_made = root->make_folder(utf8_from_path(layout.data_dir().filename()));
  if (!data_made) return std::unexpected("Dossier de donnees inaccessible : " + data_made.error());
  const OpenFolder& data = data_made->folder;

  // 1. The copy beside the working base (same volume: the last step is a rename).
  const std::string incoming = base + kIncomingSuffix;
  remove_incoming(data, incoming);  // left by a restore that was cut short
  say("Copie de " + utf8_from_path(done.source) + " ...");
  if (auto copied = data.copy_file_from(from, base, incoming); !copied) {
    remove_incoming(data, incoming);
    return std::unexpected("Copie de la sauvegarde impossible : " + copied.error() + ". Rien n'a ete modifie.");
  }
  if (auto kind = from.kind(base + "-wal"); kind && *kind == OpenFolder::Kind::file) {
    if (auto copied = data.copy_file_from(from, base + "-wal", incoming + "-wal"); !copied) {
      remove_incoming(data, incoming);
      return std::unexpected("Copie de la sauvegarde impossible : " + copied.error() + ". Rien n'a ete modifie.");
    }
  }

  // 2. The whole check; a damaged backup changes nothing.
  if (auto problem = check_and_settle(data, incoming)) {
    remove_incoming(data, incoming);
    return std::unexpected("Sauvegarde endommagee (" + *problem + ") : restauration refusee, rien n'a ete modifie.");
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto kind = data.kind(incoming + suffix); !kind || *kind != OpenFolder::Kind::absent) {
      remove_incoming(data, incoming);
      return std::unexpected(std::string("La sauvegarde n'a pas pu etre preparee (") + suffix +
                             " reste). Rien n'a ete modifie.");
    }
  }
  if (auto flushed = data.flush_file(incoming); !flushed) {
    remove_incoming(data, incoming);
    return std::unexpected("Copie de la sauvegarde impossible : " + flushed.error() + ". Rien n'a ete modifie.");
  }
  say("Sauvegarde verifiee : saine.");

  // 3. The server stopped, so that nothing writes the base while it is replaced.
  done.server_was_running = supervisor.is_process_running();
  if (done.server_was_running) {
    if (auto stopped = supervisor.stop(); !stopped) {
      remove_incoming(data, incoming);
      return std::unexpected("Arret du serveur impossible (" + stopped.error() +
                             ") : restauration annulee, rien n'a ete modifie.");
    }
    say("Serveur arrete.");
  }
  auto start_again = [&] {
    if (!done.server_was_running) return;
    if (auto started = supervisor.start(); started) {
      say("Serveur redemarre.");
    } else {
      done.server_start = started.error();
      say("Le serveur n'a pas redemarre : " + started.error());
    }
  };

  // 4. The working base and the files SQLite keeps beside it, set aside together: the
  // companions first (a -wal or hot journal left beside the new base would be applied
  // to it), then the base under a second name, so that the name of the working base is
  // never empty: the rename of the copy replaces it in one step.
  std::vector<std::string> present;
  for (const std::string& name : {base + "-wal", base + "-shm", base + "-journal", base}) {
    auto kind = data.kind(name);
    if (!kind) {
      remove_incoming(data, incoming);
      start_again();
      return std::unexpected("Restauration annulee : " + name + " : " + kind.error() + ". Rien n'a ete modifie.");
    }
    if (*kind == OpenFolder::Kind::folder) {
      remove_incoming(data, incoming);
      start_again();
      return std::unexpected("Restauration annulee : " + name + " est un dossier. Rien n'a ete modifie.");
    }
    if (*kind != OpenFolder::Kind::absent) present.push_back(name);
  }

  std::optional<OpenFolder> aside;
  std::string aside_name;
  std::vector<std::string> moved;  // companions moved into the aside folder
  enum class BaseAside { no, linked, renamed } base_aside = BaseAside::no;
  auto undo = [&](const std::string& why) {
    if (aside) {
      for (const auto& name : moved) (void)aside->rename_entry(name, data, name, false);
      if (base_aside == BaseAside::renamed) (void)aside->rename_entry(base, data, base, false);
      if (base_aside == BaseAside::linked) (void)aside->remove_file(base);
      (void)aside->flush();
      if (moved.empty() && base_aside != BaseAside::renamed) {
        { const OpenFolder released = std::move(*aside); }
        (void)data.remove_folder(aside_name);
      }
    }
    remove_incoming(data, incoming);
    (void)data.flush();
    start_again();
    return std::unexpected("Restauration interrompue (" + why + ") : la base en service est restee en place.");
  };

  if (!present.empty()) {
    const std::string stamp = format_local_time(now, "%Y-%m-%d_%H-%M-%S");
    for (int attempt = 1; !aside && attempt < 100; ++attempt) {
      aside_name = std::string(kSetAsidePrefix) + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "");
      auto made = data.make_folder(aside_name);
      if (!made) return undo(aside_name + " : " + made.error());
      if (made->made) aside = std::move(made->folder);
    }
    if (!aside) return undo("pas de nom libre pour mettre la base de cote");
    for (const auto& name : present) {
      if (name == base) {
        if (data.link_file(base, *aside, base)) {
          base_aside = BaseAside::linked;
        } else if (auto renamed = data.rename_entry(base, *aside, base, false); renamed) {
          // A file system without a second name for a file: the base's name is empty
          // until the copy is renamed in, a moment later.
          base_aside = BaseAside::renamed;
        } else {
          return undo(base + " : " + renamed.error());
        }
      } else {
        if (auto renamed = data.rename_entry(name, *aside, name, false); !renamed) {
          return undo(name + " : " + renamed.error());
        }
        moved.push_back(name);
      }
    }
    if (auto flushed = aside->flush(); !flushed) return undo(flushed.error());
    done.set_aside = layout.data_dir() / path_from_utf8(aside_name);
  }

  // 5. The copy in place, in one step.
  if (auto renamed = data.rename_entry(incoming, data, base, true); !renamed) return undo(renamed.error());
  if (auto flushed = data.flush(); !flushed) {
    // The rename is done; only its flush to disk is uncertain. Say so, keep going.
    say("Attention : l'ecriture sur disque du dossier de donnees n'est pas confirmee : " + flushed.error());
  }
  if (done.set_aside) say("Base precedente gardee dans " + utf8_from_path(*done.set_aside));
  say("Base restauree depuis " + utf8_from_path(done.source));
  start_again();
  return done;
}

}  // namespace molavestra
