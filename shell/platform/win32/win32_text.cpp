/*
 * Converts text between the UTF-8 used inside the shell and the UTF-16 the Win32 API takes, and
 * turns Win32 error codes into readable one-line messages. UTF-8 is repaired before widening, so
 * the system conversion only ever sees valid input. The way back to UTF-8 is done by hand, so a
 * lone surrogate becomes U+FFFD instead of being passed through. valid_utf16 applies the same
 * surrogate-pairing rule to tell whether that replacement would happen.
 */
#include "platform/win32/win32_text.h"

#include "platform/utf8_path.h"

namespace molavestra::win32 {

std::wstring wide_from_utf8(std::string_view text) {
  const std::string repaired = repair_utf8(text);
  // Empty text returns at once, before either sizing call.
  if (repaired.empty()) return {};
  // The first call has no buffer and only measures the UTF-16 length. The second call fills a
  // string of exactly that size.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, repaired.data(), static_cast<int>(repaired.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, repaired.data(), static_cast<int>(repaired.size()), wide.data(), size);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Casting through char16_t keeps each unit an unsigned 16-bit value before it widens to a code
    // point.
    char32_t cp = static_cast<char16_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one combine, and the low unit is skipped. For example,
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate: a valid Windows name, but no character
    }
    // Each code point is encoded in one to four bytes, chosen by its range. For example, U+00E9
    // takes the second branch: 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Uses the same pairing rule as utf8_from_wide and fails at the first unpaired surrogate. An empty
// string is valid.
bool valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, which is freed with LocalFree below. The size is the count of
  // wide characters written, or zero on failure.
  const DWORD size =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (size != 0 && buffer != nullptr) text = utf8_from_wide(std::wstring_view(buffer, size));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // When the system has no text for the code, the decimal code is used instead, e.g. "Erreur
  // systeme 5".
  if (text.empty()) text = "Erreur systeme " + std::to_string(error);
  return text;
}

}  // namespace molavestra::win32
