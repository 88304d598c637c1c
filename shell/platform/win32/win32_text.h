#pragma once
// Conversions at the edge of the Win32 API, which takes and gives UTF-16.

#include <windows.h>

#include <string>
#include <string_view>

namespace molavestra::win32 {

// UTF-8 (invalid bytes replaced by U+FFFD) to UTF-16.
std::wstring wide_from_utf8(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// No lone surrogate.
bool valid_utf16(std::wstring_view text);

// The system's text for an error code, on one line.
std::string system_message(DWORD error);

// The system's text for GetLastError().
inline std::string last_error_message() { return system_message(::GetLastError()); }

}  // namespace molavestra::win32
