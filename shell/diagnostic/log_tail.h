#pragma once
// The last lines of the server log, as the report shows them.

#include "platform/utf8_text.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

inline constexpr std::size_t kLogTailLines = 40;
// The log is read through a block of this size, whatever its length.
inline constexpr std::size_t kLogReadBlock = 64 * 1024;

// Lines end at "\n"; a "\r" right before it goes with it; no empty line after a final "\n".
std::vector<std::string> split_lines(std::string_view text);

// At most the last `max_lines` lines of the file, oldest first; empty when the file
// is missing, unreadable or not valid UTF-8 throughout.
std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t max_lines = kLogTailLines);

}  // namespace molavestra
