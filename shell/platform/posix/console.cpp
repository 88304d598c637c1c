/*
 * Writes UTF-8 text unchanged to output or error and flushes at once; false when either step falls
 * short.
 */
#include "platform/console.h"

#include <cstdio>

namespace molavestra {

bool write_standard(StandardStream stream, std::string_view utf8) {
  std::FILE* file = stream == StandardStream::output ? stdout : stderr;
  const bool written = std::fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
  return std::fflush(file) == 0 && written;
}

}  // namespace molavestra
