#pragma once
// The last lines of the server log, as the report shows them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

inline constexpr std::size_t kLogTailLines = 40;
// The log is read through a block of this size, whatever its length.
inline constexpr std::size_t kLogReadBlock = 64 * 1024;

// Checks UTF-8 text handed over in pieces; a sequence may straddle two pieces.
class Utf8Checker {
 public:
  void feed(std::string_view bytes);
  // No invalid byte so far (a sequence may still be open).
  bool valid_so_far() const { return !bad_; }
  // Everything fed is valid UTF-8 and ends on a whole character.
  bool valid() const { return !bad_ && need_ == 0; }

 private:
  unsigned need_ = 0;                       // continuation bytes still expected
  unsigned char low_ = 0x80, high_ = 0xBF;  // allowed range of the next one
  bool bad_ = false;
};

bool is_valid_utf8(std::string_view bytes);

// Lines end at "\n"; a "\r" right before it goes with it; no empty line after a final "\n".
std::vector<std::string> split_lines(std::string_view text);

// At most the last `max_lines` lines of the file, oldest first; empty when the file
// is missing, unreadable or not valid UTF-8 throughout.
std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t max_lines = kLogTailLines);

}  // namespace molavestra
