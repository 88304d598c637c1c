#include "platform/download_names.h"

#include <array>
#include <string>
#include <string_view>

namespace molavestra {

namespace fs = std::filesystem;

namespace {

// Two-part extensions that a reader sees as one: numbering inside them would break them.
constexpr std::array<std::string_view, 4> kCompressions = {".gz", ".bz2", ".xz", ".zst"};

// ASCII comparison without case, on the system's own path characters.
bool same_ascii(const fs::path::string_type& text, std::string_view ascii) {
  if (text.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    auto c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<fs::path::value_type>(c - 'A' + 'a');
    if (c != static_cast<fs::path::value_type>(ascii[i])) return false;
  }
  return true;
}

}  // namespace

fs::path numbered_file_name(const fs::path& name, unsigned n) {
  if (n == 0) return name;
  fs::path stem = name.stem();
  fs::path extension = name.extension();
  for (std::string_view compression : kCompressions) {
    if (same_ascii(extension.native(), compression) && same_ascii(stem.extension().native(), ".tar")) {
      extension = stem.extension().native() + extension.native();
      stem = stem.stem();
      break;
    }
  }
  fs::path numbered = stem;
  numbered += " (" + std::to_string(n) + ")";
  numbered += extension;
  return numbered;
}

}  // namespace molavestra
