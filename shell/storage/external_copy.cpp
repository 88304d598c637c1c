#include "storage/external_copy.h"

#include "platform/local_time.h"
#include "platform/open_folder.h"
#include "platform/utf8_path.h"
#include "storage/backup.h"
#include "storage/backup_catalog.h"
#include "storage/backup_settings.h"

#include <algorithm>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

// Folders of copies under way start with a dot: never listed as backups, and a copy
// cut short (an unplugged disk) is cleared by the next one.
constexpr std::string_view kPartialSuffix = ".copie-en-cours";

std::string partial_name(const std::string& stamp) { return "." + stamp + std::string(kPartialSuffix); }

// Prunes the destination with the rule of the local side: a folder planted there with a
// name in the future pushes nothing out, and the copy just made always stays.
void prune_as_locally(const OpenFolder& folder, std::chrono::system_clock::time_point now,
                      const std::string& just_made) {
  auto names = folder.folder_names();
  if (!names) return;
  const auto local_now = backup_time(format_local_time(now, "%Y-%m-%d_%H-%M-%S"));
  if (!local_now) return;
  for (const auto& name : backups_to_prune(std::move(*names), *local_now, just_made)) (void)folder.remove_tree(name);
}

std::expected<fs::path, std::string> copy_into(const fs::path& destination, const fs::path& made,
                                               const std::string& base_name,
                                               std::chrono::system_clock::time_point now) {
  const std::string stamp = utf8_from_path(made.filename());
  // The backup: its folder is reached through the backups folder without following a
  // link in its place.
  auto backups = OpenFolder::open(made.parent_path());
  if (!backups) return std::unexpected("sauvegarde illisible : " + backups.error());
  auto source = backups->open_folder(stamp);
  if (!source) return std::unexpected("sauvegarde illisible : " + source.error());
  auto files = source->file_names();
  if (!files) return std::unexpected("sauvegarde illisible : " + files.error());

  auto held = OpenFolder::open(destination);
  if (!held) return std::unexpected(utf8_from_path(destination) + " : " + held.error());
  const OpenFolder& target = *held;

  // What an interrupted copy left.
  if (auto names = target.folder_names()) {
    for (const auto& name : *names) {
      if (name.starts_with('.') && name.ends_with(kPartialSuffix)) (void)target.remove_tree(name);
    }
  }
  const std::string partial = partial_name(stamp);
  auto made_folder = target.make_folder(partial);
  if (!made_folder) return std::unexpected(utf8_from_path(destination) + " : " + made_folder.error());
  const OpenFolder& into = made_folder->folder;
  auto give_up = [&](const std::string& why) {
    { const OpenFolder released = std::move(made_folder->folder); }
    (void)target.remove_tree(partial);
    return std::unexpected(why);
  };

  for (const auto& file : *files) {
    if (auto copied = into.copy_file_from(*source, file, file); !copied) {
      return give_up("copie de " + file + " : " + copied.error());
    }
  }
  const BaseCheck check = check_base_at_rest(into, base_name, CheckDepth::quick);
  if (!check.sound()) return give_up("la copie ne se relit pas saine : " + check.finding);
  if (auto flushed = into.flush(); !flushed) return give_up(flushed.error());

  // A copy of the same backup made before (the same second) is replaced.
  if (auto kind = target.kind(stamp); kind && *kind != OpenFolder::Kind::absent) {
    if (auto removed = target.remove_tree(stamp); !removed) return give_up(stamp + " : " + removed.error());
  }
  // Windows renames no folder that is held open.
  { const OpenFolder released = std::move(made_folder->folder); }
  if (auto renamed = target.rename_entry(partial, target, stamp, false); !renamed) return give_up(renamed.error());
  if (auto flushed = target.flush(); !flushed) return std::unexpected(flushed.error());
  prune_as_locally(target, now, stamp);
  return destination / path_from_utf8(stamp);
}

}  // namespace

ExternalCopy copy_backup_off_machine(const InstallLayout& layout, const fs::path& made, const LineSink& lines,
                                     std::chrono::system_clock::time_point now) {
  ExternalCopy result;
  auto settings = read_backup_settings(layout);
  std::expected<fs::path, std::string> copied = std::unexpected(std::string());
  if (!settings) {
    copied = std::unexpected(settings.error());
  } else if (!settings->external_copy) {
    return result;  // nothing set: backups stay on this machine
  } else {
    const fs::path& destination = *settings->external_copy;
    const auto answer = folder_answer(destination, kDestinationAnswerLimit);
    if (!answer) {
      copied = std::unexpected(utf8_from_path(destination) + " ne repond pas");
    } else if (!*answer) {
      copied = std::unexpected(utf8_from_path(destination) + " : " + answer->error());
    } else {
      copied = copy_into(destination, made, utf8_from_path(layout.database_path().filename()), now);
    }
  }

  ExternalCopyRecord record;
  record.horodatage = format_local_time(now, "%Y-%m-%d %H:%M:%S");
  record.folder = utf8_from_path(made.filename());
  if (copied) {
    result.outcome = ExternalCopy::Outcome::copied;
    result.folder = *copied;
    record.succeeded = true;
    if (lines) lines("[backup] copie externe creee : " + utf8_from_path(*copied));
  } else {
    result.outcome = ExternalCopy::Outcome::failed;
    result.reason = copied.error();
    record.reason = copied.error();
    if (lines) lines("[backup] copie externe impossible : " + copied.error());
  }
  // Only for the state shown later; a record that cannot be written changes nothing.
  (void)write_external_copy_record(layout, record);
  return result;
}

}  // namespace molavestra
