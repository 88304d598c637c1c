/*
 * Validates UTF-8 incrementally. Utf8Checker::feed carries across calls how many continuation
 * bytes the open sequence still needs and the range its next byte must fall in, so a character
 * split between two pieces is checked as one. Once a bad byte is seen, every later feed returns at
 * once. is_valid_utf8 runs one checker over a whole text and also requires that no sequence be
 * left open at its end.
 */
#include "platform/utf8_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace molavestra {

void Utf8Checker::feed(std::string_view bytes) {
  if (bad_) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (need_ > 0) {
      const unsigned char b = p[i];
      // low_ and high_ narrow only the first continuation byte after E0, ED, F0 or F4, and go back
      // to 80..BF after it. Example: E0 9F fails because 9F is below A0, which would be an
      // overlong form.
      if (b < low_ || b > high_) {
        bad_ = true;
        return;
      }
      low_ = 0x80;
      high_ = 0xBF;
      --need_;
      ++i;
      continue;
    }
    // Text (logs above all) is mostly ASCII: skip it 64 bytes at a time (vector registers where the
    // machine has them), then 8 bytes at a time.
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    // The ASCII skip runs only when no sequence is open. It stops at the first block holding a
    // byte of 0x80 or more, and the byte-by-byte path below then handles that byte.
    while (n - i >= 64) {
      Bytes16 v[4];
      std::memcpy(v, p + i, sizeof v);
      const Bytes16 any = (v[0] | v[1] | v[2] | v[3]) & 0x80;
      std::uint64_t halves[2];
      std::memcpy(halves, &any, sizeof halves);
      if ((halves[0] | halves[1]) != 0) break;
      i += 64;
    }
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & kHighBits) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char b0 = p[i++];
    if (b0 < 0x80) continue;
    // C0, C1, F5..FF and a stray continuation byte (80..BF) all fall to the else branch and mark
    // the text bad.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need_ = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need_ = 2;
      if (b0 == 0xE0) low_ = 0xA0;   // overlong
      if (b0 == 0xED) high_ = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need_ = 3;
      if (b0 == 0xF0) low_ = 0x90;   // overlong
      if (b0 == 0xF4) high_ = 0x8F;  // above U+10FFFF
    } else {
      bad_ = true;
      return;
    }
  }
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Checker checker;
  checker.feed(bytes);
  return checker.valid();
}

}  // namespace molavestra
