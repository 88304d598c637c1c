#include "platform/open_default.h"

#include "platform/win32/win32_text.h"

#include <shellapi.h>

namespace molavestra {

std::expected<void, std::string> open_with_default_app(std::string_view target) {
  const std::wstring wide = win32::wide_from_utf8(target);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A folder opens in the Explorer, given as its one argument (quoted); a file or a
  // URL with the handler registered for it. No command interpreter is involved.
  const std::wstring quoted = L"\"" + wide + L"\"";
  const HINSTANCE done =
      folder ? ::ShellExecuteW(nullptr, L"open", L"explorer.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL)
             : ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW answers a value above 32 on success.
  if (reinterpret_cast<INT_PTR>(done) <= 32) {
    return std::unexpected("Impossible d'ouvrir " + std::string(target) + " : " + win32::last_error_message());
  }
  return {};
}

}  // namespace molavestra
