#pragma once
// The shell's one UTF-8 validator: whole texts, texts handed over in pieces, and (in
// utf8_path.cpp) the repair of invalid sequences are all decided by it. Valid means
// well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.

#include <string_view>

namespace molavestra {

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

}  // namespace molavestra
