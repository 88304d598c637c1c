#pragma once
// Text and paths. The shell keeps text as UTF-8 in std::string, and paths as
// std::filesystem::path; these are the only ways from one to the other. A path built
// directly from a std::string takes each byte as one character on Windows, so an
// accented name would silently become another name there.

#include <filesystem>
#include <string>
#include <string_view>

namespace molavestra {

// The text with every maximal invalid UTF-8 subsequence replaced by one U+FFFD.
std::string repair_utf8(std::string_view bytes);

// The path named by UTF-8 text; invalid bytes become U+FFFD first, so that they can
// never name another, existing file.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text (to show it, or for a library that takes UTF-8 names);
// what cannot be written as UTF-8 comes out as U+FFFD.
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace molavestra
