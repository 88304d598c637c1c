/*
 * Reads, replaces and removes small settings files kept directly in the program data root, and
 * splits settings text into numbered key=value lines. Reads and removals treat a missing root or
 * file as nothing to do. A replacement creates the root when needed, writes a temporary file
 * beside the target, renames it over the target, then flushes the folder. settings_line_prefix
 * turns the line numbers from split_settings_lines into the start of an error message.
 */
#include "storage/settings_file.h"

#include "platform/open_folder.h"
#include "platform/utf8_path.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

// Far more than any sound settings file; a bigger one is not ours.
constexpr std::size_t kSettingsLimit = 64 * 1024;

// Strips spaces, tabs and carriage returns at both ends, so CRLF files split like LF ones; an
// all-blank line becomes empty.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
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

// Steady-clock ticks keep names from separate runs apart, and the shared atomic counter keeps two
// calls in the same tick apart, even from different threads: "123456-0" then "123456-1".
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(ticks) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::expected<std::vector<SettingsLine>, std::string> split_settings_lines(std::string_view text) {
  // Any text that repair_utf8 would change is rejected whole, before a single line is looked at.
  if (repair_utf8(text) != text) return std::unexpected(std::string("texte UTF-8 invalide"));
  std::vector<SettingsLine> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // With no newline left, the rest is the last line; a trailing newline leaves empty text, so
    // the loop ends without an extra line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before the skip below, so blank and comment lines still advance the number and
    // messages name the line as it stands in the file.
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      return std::unexpected("ligne " + std::to_string(number) + " : caractere nul");
    }
    // Only the first '=' splits: "  port = 80=1\r" gives key "port" and value "80=1"; "=x" gives
    // an empty key, left to the caller.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected("ligne " + std::to_string(number) + " : \"cle=valeur\" attendu");
    }
    lines.push_back({number, std::string(trim(line.substr(0, equals))), std::string(trim(line.substr(equals + 1)))});
  }
  return lines;
}

std::string settings_line_prefix(const SettingsLine& line) { return "ligne " + std::to_string(line.number) + " : "; }

std::expected<std::optional<std::string>, std::string> read_root_file(const InstallLayout& layout,
                                                                      const std::string& name) {
  std::error_code ec;
  // A root folder that is not a directory, or cannot be checked, means no file rather than an
  // error.
  if (!fs::is_directory(layout.program_data_root(), ec)) return std::optional<std::string>();
  auto root = open_root(layout, false);
  if (!root) return std::unexpected(root.error());
  auto kind = root->kind(name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == OpenFolder::Kind::absent) return std::optional<std::string>();
  if (*kind != OpenFolder::Kind::file) return std::unexpected(std::string("ce n'est pas un fichier"));
  // Asking for one byte more than the limit lets a longer file be told apart from one of exactly
  // the limit.
  auto bytes = root->read_file(name, kSettingsLimit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kSettingsLimit) return std::unexpected(std::string("fichier trop grand"));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> replace_root_file(const InstallLayout& layout, const std::string& name,
                                                   std::string_view bytes) {
  auto root = open_root(layout, true);
  if (!root) return std::unexpected(root.error());
  // The dot-prefixed temporary sits in the same folder, so the rename stays on one volume; the
  // unique suffix keeps two writers of the same name from sharing one temporary.
  const std::string temporary = "." + name + "." + unique_suffix() + ".tmp";
  if (auto written = root->write_file(temporary, bytes); !written) return std::unexpected(written.error());
  if (auto renamed = root->rename_entry(temporary, *root, name, /*replace=*/true); !renamed) {
    (void)root->remove_file(temporary);
    return std::unexpected(renamed.error());
  }
  // Flushing the folder makes the rename itself durable; a failure here is reported even though
  // the new content is already in place.
  if (auto flushed = root->flush(); !flushed) return std::unexpected(flushed.error());
  return {};
}

std::expected<void, std::string> remove_root_file(const InstallLayout& layout, const std::string& name) {
  std::error_code ec;
  // Removing a file that is already gone, or from a root that was never made, counts as success.
  if (!fs::is_directory(layout.program_data_root(), ec)) return {};
  auto root = open_root(layout, false);
  if (!root) return std::unexpected(root.error());
  auto kind = root->kind(name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == OpenFolder::Kind::absent) return {};
  if (*kind != OpenFolder::Kind::file) return std::unexpected(std::string("ce n'est pas un fichier"));
  if (auto removed = root->remove_file(name); !removed) return std::unexpected(removed.error());
  if (auto flushed = root->flush(); !flushed) return std::unexpected(flushed.error());
  return {};
}

}  // namespace molavestra
