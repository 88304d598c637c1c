/*
 * Supplies the process-wide POSIX LayoutEnvironment. Environment variables come from getenv and
 * are kept only when they are valid UTF-8. The program's own path is read from the /proc/self/exe
 * link, and existence is a stat call. The program data base is fixed at /var/lib.
 */
#include "platform/layout_environment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace molavestra {
namespace {

// Reads one sequence at a time: the lead byte gives the count of continuation bytes and the first
// bits of the code point, and each continuation byte adds six more bits.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0 with one extra byte, which is below kMin[1] = 0x80, so this
    // overlong form is rejected.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

class SystemLayoutEnvironment final : public LayoutEnvironment {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    // An unset variable and a value that is not UTF-8 both read as absent.
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
  }

  std::expected<std::filesystem::path, std::string> program_path() const override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return path;
  }

  bool exists(const std::filesystem::path& path) const override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }
};

}  // namespace

const LayoutEnvironment& system_layout_environment() {
  static const SystemLayoutEnvironment environment;
  return environment;
}

std::filesystem::path default_program_data_base() { return "/var/lib"; }

}  // namespace molavestra
