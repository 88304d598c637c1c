/*
 * Reads, checks and writes two small key=value files in the program-data root: the backup settings
 * and the record of the last external copy. Reading goes through read_root_file and
 * split_settings_lines. A missing file gives the default settings, or no record. Writing builds
 * the whole text and hands it to replace_root_file. The settings parser turns any line it cannot
 * use into an error, while the record parser answers nothing.
 */
#include "storage/backup_settings.h"

#include "platform/utf8_path.h"
#include "storage/settings_file.h"

#include <vector>

namespace molavestra {
namespace fs = std::filesystem;

// Lines are read in order, so a later copie_externe line overrides an earlier one. For example
// "copie_externe=/mnt/a" followed by "copie_externe=" leaves no destination.
std::expected<BackupSettings, std::string> parse_backup_settings(std::string_view text) {
  auto lines = split_settings_lines(text);
  if (!lines) return std::unexpected(lines.error());
  BackupSettings settings;
  for (const SettingsLine& line : *lines) {
    const std::string where = settings_line_prefix(line);
    if (line.key != "copie_externe") return std::unexpected(where + "cle inconnue \"" + line.key + "\"");
    if (line.value.empty()) {
      settings.external_copy.reset();
      continue;
    }
    fs::path destination = path_from_utf8(line.value);
    if (!destination.is_absolute()) {
      return std::unexpected(where + "le dossier de copie externe doit etre un chemin absolu");
    }
    settings.external_copy = std::move(destination);
  }
  return settings;
}

std::expected<BackupSettings, std::string> read_backup_settings(const InstallLayout& layout) {
  const std::string name(kBackupSettingsFile);
  // shown only names the file in messages; the read itself passes the bare name to read_root_file.
  const fs::path shown = layout.program_data_root() / path_from_utf8(name);
  auto failure = [&](const std::string& why) {
    return std::unexpected("Reglages des sauvegardes illisibles (" + utf8_from_path(shown) + ") : " + why);
  };
  auto text = read_root_file(layout, name);
  if (!text) return failure(text.error());
  // An empty optional inside a successful read means the file is absent, which gives the default
  // settings rather than an error.
  if (!*text) return BackupSettings{};
  auto settings = parse_backup_settings(**text);
  if (!settings) return failure(settings.error());
  return settings;
}

std::expected<fs::path, std::string> check_external_destination(const InstallLayout& layout, std::string_view given) {
  const fs::path destination = path_from_utf8(given);
  // Rejects an empty value, a value holding a newline (which would break the one-line-per-key
  // file), and text that repair_utf8 would alter.
  if (given.empty() || given.find('\n') != std::string_view::npos || repair_utf8(given) != given) {
    return std::unexpected(std::string("Dossier de copie externe invalide."));
  }
  if (!destination.is_absolute()) {
    return std::unexpected("Le dossier de copie externe doit etre un chemin absolu : " + std::string(given));
  }
  // Compared without following links: the usual mistake is a plain sub-folder.
  const fs::path root = layout.program_data_root().lexically_normal();
  const fs::path normal = destination.lexically_normal();
  // Both paths are compared after lexical normalising. With root /var/lib/m, /var/lib/m/copies
  // gives "copies" and is refused, the root itself gives "." and is refused, and /mnt/usb gives a
  // path starting with ".." and is accepted. An empty result, as for paths with different roots,
  // is also accepted.
  const auto relative = normal.lexically_relative(root);
  if (!relative.empty() && *relative.begin() != "..") {
    return std::unexpected("Le dossier de copie externe doit etre hors du dossier de donnees " +
                           utf8_from_path(layout.program_data_root()) + " : " + std::string(given));
  }
  return destination;
}

std::string backup_settings_text(const BackupSettings& settings) {
  std::string text = "# Reglages des sauvegardes de MolavestraViza (molavestra-ctl copie_externe).\n";
  if (settings.external_copy) text += "copie_externe=" + utf8_from_path(*settings.external_copy) + "\n";
  return text;
}

std::expected<void, std::string> write_backup_settings(const InstallLayout& layout, const BackupSettings& settings) {
  auto written = replace_root_file(layout, std::string(kBackupSettingsFile), backup_settings_text(settings));
  if (!written) return std::unexpected("Enregistrement des reglages des sauvegardes : " + written.error());
  return {};
}

// Keys may come in any order, and a repeated key keeps its last value. Any unknown key or result
// value discards the whole record instead of keeping part of it.
std::optional<ExternalCopyRecord> parse_external_copy_record(std::string_view text) {
  auto lines = split_settings_lines(text);
  if (!lines) return std::nullopt;
  ExternalCopyRecord record;
  bool has_outcome = false;
  for (const SettingsLine& line : *lines) {
    if (line.key == "horodatage") {
      record.horodatage = line.value;
    } else if (line.key == "resultat") {
      if (line.value != "ok" && line.value != "echec") return std::nullopt;
      record.succeeded = line.value == "ok";
      has_outcome = true;
    } else if (line.key == "dossier") {
      record.folder = line.value;
    } else if (line.key == "raison") {
      record.reason = line.value;
    } else {
      return std::nullopt;
    }
  }
  // Without a resultat line, the text is not read as a failed copy.
  if (!has_outcome) return std::nullopt;
  return record;
}

std::string external_copy_record_text(const ExternalCopyRecord& record) {
  // One line per value: a reason is never allowed to start a line of its own.
  auto one_line = [](std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
  };
  std::string text = "horodatage=" + one_line(record.horodatage) + "\n";
  text += std::string("resultat=") + (record.succeeded ? "ok" : "echec") + "\n";
  // Empty fields are left out, and parsing then leaves them empty, so they come back unchanged.
  if (!record.folder.empty()) text += "dossier=" + one_line(record.folder) + "\n";
  if (!record.reason.empty()) text += "raison=" + one_line(record.reason) + "\n";
  return text;
}

std::optional<ExternalCopyRecord> read_external_copy_record(const InstallLayout& layout) {
  auto text = read_root_file(layout, std::string(kExternalCopyRecordFile));
  // A read error, a missing file and, below, an unparseable text all give nothing, and the caller
  // cannot tell them apart.
  if (!text || !*text) return std::nullopt;
  return parse_external_copy_record(**text);
}

std::expected<void, std::string> write_external_copy_record(const InstallLayout& layout,
                                                            const ExternalCopyRecord& record) {
  // The error from replace_root_file is passed on without the prefix that write_backup_settings
  // adds.
  return replace_root_file(layout, std::string(kExternalCopyRecordFile), external_copy_record_text(record));
}

}  // namespace molavestra
