#include "platform/utf8_path.h"

#include "platform/utf8_text.h"

namespace molavestra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when invalid; `bad` then gets the
// length of the maximal invalid subsequence there (at least 1): the bytes before the
// one that the validator refuses, or all that are left when the text ends first.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  Utf8Checker checker;
  for (std::size_t k = 0; i + k < s.size(); ++k) {
    checker.feed(s.substr(i + k, 1));
    if (!checker.valid_so_far()) {
      bad = k == 0 ? 1 : k;
      return 0;
    }
    if (checker.valid()) return k + 1;
  }
  bad = s.size() - i;
  return 0;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    if (const std::size_t n = valid_sequence(bytes, i, bad); n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::string repaired = repair_utf8(text);
  // Through char8_t: the library then decodes UTF-8 on every system.
  return std::filesystem::path(std::u8string(repaired.begin(), repaired.end()));
}

}  // namespace molavestra
