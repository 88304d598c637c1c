#include "platform/console.h"

namespace molavestra {

namespace {

// Where the last whole UTF-8 character of `text` ends: a character cut by a flush in its
// middle would reach a console as two bad ones.
std::size_t whole_characters(std::string_view text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == end) return end;
  const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Complete, or not a valid start at all (sent as it is).
  if (length == 1 || back + 1 >= length) return end;
  return end - 1 - back;
}

}  // namespace

StandardStreamBuffer::int_type StandardStreamBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize StandardStreamBuffer::xsputn(const char* text, std::streamsize count) {
  pending_.append(text, static_cast<std::size_t>(count));
  return count;
}

int StandardStreamBuffer::sync() {
  const std::size_t ready = whole_characters(pending_);
  if (ready == 0) return 0;
  const bool written = write_standard(stream_, std::string_view(pending_).substr(0, ready));
  pending_.erase(0, ready);
  return written ? 0 : -1;
}

}  // namespace molavestra
