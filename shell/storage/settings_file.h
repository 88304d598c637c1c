#pragma once
// The small settings files of the program-data root (docs/backups.md): UTF-8, one
// "cle=valeur" per line, '#' comments, parsed strictly, written whole under a
// temporary name and renamed, so that a reader never sees half a file.

#include "server/install_layout.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

struct SettingsLine {
  std::size_t number;  // from 1, counting blank and comment lines
  std::string key;
  std::string value;
};

// The "cle=valeur" lines of `text`, keys and values trimmed; blank lines and lines
// starting with '#' are skipped. A line that is not "cle=valeur", a NUL or invalid
// UTF-8 is a French message naming the line.
std::expected<std::vector<SettingsLine>, std::string> split_settings_lines(std::string_view text);

// "ligne N : " for messages about one line.
std::string settings_line_prefix(const SettingsLine& line);

// The file `name` of the program-data root; nothing when there is no such file (or no
// root yet). A file too big to be settings, or anything but a regular file, is refused.
std::expected<std::optional<std::string>, std::string> read_root_file(const InstallLayout& layout,
                                                                      const std::string& name);

// Writes `bytes` as the file `name` of the program-data root: under a temporary name
// first, flushed, then renamed over the old file and the folder flushed.
std::expected<void, std::string> replace_root_file(const InstallLayout& layout, const std::string& name,
                                                   std::string_view bytes);

// Removes the file `name` of the program-data root; none is success.
std::expected<void, std::string> remove_root_file(const InstallLayout& layout, const std::string& name);

}  // namespace molavestra
