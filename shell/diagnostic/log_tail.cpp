#include "diagnostic/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace molavestra {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char min1 = 0x80, max1 = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) min1 = 0xA0;  // overlong
      if (b0 == 0xED) max1 = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) min1 = 0x90;  // overlong
      if (b0 == 0xF4) max1 = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b1 < min1 || b1 > max1) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto bk = static_cast<unsigned char>(bytes[i + k]);
      if (bk < 0x80 || bk > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.emplace_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t max_lines) {
  // Plain reads: a folder or an I/O error under this name must give an empty tail,
  // not an exception.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text) || max_lines == 0) return {};
  // Only the last lines are kept: split from where they start, not the whole log.
  const std::string_view view(text);
  std::size_t end = view.size();
  if (end > 0 && view[end - 1] == '\n') --end;  // a final "\n" starts no line
  std::size_t start = 0;
  std::size_t counted = 0;
  for (std::size_t pos = end; pos > 0;) {
    const std::size_t nl = view.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (++counted == max_lines) {
      start = nl + 1;
      break;
    }
    pos = nl;
  }
  return split_lines(view.substr(start));
}

}  // namespace molavestra
