#include "storage/backup_settings.h"

#include "platform/open_folder.h"
#include "platform/utf8_path.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <vector>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

// Far more than any sound settings file; a bigger one is not ours.
constexpr std::size_t kSettingsLimit = 64 * 1024;

struct Line {
  std::size_t number;
  std::string key;
  std::string value;
};

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// "cle=valeur" lines; blank lines and lines starting with '#' are skipped.
std::expected<std::vector<Line>, std::string> split_lines(std::string_view text) {
  if (repair_utf8(text) != text) return std::unexpected(std::string("texte UTF-8 invalide"));
  std::vector<Line> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      return std::unexpected("ligne " + std::to_string(number) + " : caractere nul");
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected("ligne " + std::to_string(number) + " : \"cle=valeur\" attendu");
    }
    lines.push_back({number, std::string(trim(line.substr(0, equals))), std::string(trim(line.substr(equals + 1)))});
  }
  return lines;
}

// The root held open, made when missing (only when `make` is set).
std::expected<OpenFolder, std::string> open_root(const InstallLayout& layout, bool make) {
  const fs::path root = layout.program_data_root();
  if (make) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return OpenFolder::open(root);
}

// The file `name` of the root; nothing when there is no such file.
std::expected<std::optional<std::string>, std::string> read_root_file(const InstallLayout& layout,
                                                                      const std::string& name) {
  std::error_code ec;
  if (!fs::is_directory(layout.program_data_root(), ec)) return std::optional<std::string>();
  auto root = open_root(layout, false);
  if (!root) return std::unexpected(root.error());
  auto kind = root->kind(name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == OpenFolder::Kind::absent) return std::optional<std::string>();
  if (*kind != OpenFolder::Kind::file) return std::unexpected(std::string("ce n'est pas un fichier"));
  auto bytes = root->read_file(name, kSettingsLimit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kSettingsLimit) return std::unexpected(std::string("fichier trop grand"));
  return std::optional<std::string>(std::move(*bytes));
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(ticks) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::expected<BackupSettings, std::string> parse_backup_settings(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines) return std::unexpected(lines.error());
  BackupSettings settings;
  for (const Line& line : *lines) {
    const std::string where = "ligne " + std::to_string(line.number) + " : ";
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
  const fs::path shown = layout.program_data_root() / path_from_utf8(name);
  auto failure = [&](const std::string& why) {
    return std::unexpected("Reglages des sauvegardes illisibles (" + utf8_from_path(shown) + ") : " + why);
  };
  auto text = read_root_file(layout, name);
  if (!text) return failure(text.error());
  if (!*text) return BackupSettings{};
  auto settings = parse_backup_settings(**text);
  if (!settings) return failure(settings.error());
  return settings;
}

std::expected<fs::path, std::string> check_external_destination(const InstallLayout& layout, std::string_view given) {
  const fs::path destination = path_from_utf8(given);
  if (given.empty() || given.find('\n') != std::string_view::npos || repair_utf8(given) != given) {
    return std::unexpected(std::string("Dossier de copie externe invalide."));
  }
  if (!destination.is_absolute()) {
    return std::unexpected("Le dossier de copie externe doit etre un chemin absolu : " + std::string(given));
  }
  // Compared without following links: the usual mistake is a plain sub-folder.
  const fs::path root = layout.program_data_root().lexically_normal();
  const fs::path normal = destination.lexically_normal();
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

std::optional<ExternalCopyRecord> parse_external_copy_record(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines) return std::nullopt;
  ExternalCopyRecord record;
  bool has_outcome = false;
  for (const Line& line : *lines) {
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
  if (!record.folder.empty()) text += "dossier=" + one_line(record.folder) + "\n";
  if (!record.reason.empty()) text += "raison=" + one_line(record.reason) + "\n";
  return text;
}

std::optional<ExternalCopyRecord> read_external_copy_record(const InstallLayout& layout) {
  auto text = read_root_file(layout, std::string(kExternalCopyRecordFile));
  if (!text || !*text) return std::nullopt;
  return parse_external_copy_record(**text);
}

std::expected<void, std::string> write_external_copy_record(const InstallLayout& layout,
                                                            const ExternalCopyRecord& record) {
  return replace_root_file(layout, std::string(kExternalCopyRecordFile), external_copy_record_text(record));
}

std::expected<void, std::string> replace_root_file(const InstallLayout& layout, const std::string& name,
                                                   std::string_view bytes) {
  auto root = open_root(layout, true);
  if (!root) return std::unexpected(root.error());
  const std::string temporary = "." + name + "." + unique_suffix() + ".tmp";
  if (auto written = root->write_file(temporary, bytes); !written) return std::unexpected(written.error());
  if (auto renamed = root->rename_entry(temporary, *root, name, /*replace=*/true); !renamed) {
    (void)root->remove_file(temporary);
    return std::unexpected(renamed.error());
  }
  if (auto flushed = root->flush(); !flushed) return std::unexpected(flushed.error());
  return {};
}

}  // namespace molavestra
