#include "platform/console.h"
#include "platform/win32/win32_text.h"

#include <windows.h>

#include <cstdio>

namespace molavestra {

bool write_standard(StandardStream stream, std::string_view utf8) {
  const HANDLE handle = ::GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
    // A console: as UTF-16, which it shows whatever its code page.
    const std::wstring wide = win32::wide_from_utf8(utf8);
    DWORD written = 0;
    return ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) &&
           written == wide.size();
  }
  // Redirected: UTF-8 as it is, through the C runtime as before (its text mode ends lines
  // with CR LF, as Windows's own tools do).
  std::FILE* file = stream == StandardStream::output ? stdout : stderr;
  const bool written = std::fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
  return std::fflush(file) == 0 && written;
}

}  // namespace molavestra
