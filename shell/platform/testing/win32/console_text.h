#pragma once
// Small helpers of the Windows test programs: their arguments as UTF-8, writing to a
// standard handle in the console's OEM code page (as Windows's own tools do), and
// reading a variable of their environment.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

namespace molavestra::test {

inline std::string utf8_from_wide(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

inline std::wstring wide_from_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The arguments after the program's name.
inline std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < count; ++i) args.push_back(utf8_from_wide(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  return args;
}

inline std::optional<std::string> variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD got = ::GetEnvironmentVariableW(name, buffer, 32768);
  if (got == 0 || got >= 32768) return std::nullopt;
  return utf8_from_wide(std::wstring(buffer, got));
}

inline void write_raw(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// UTF-8 text written in the OEM code page.
inline void write_oem(DWORD which, const std::string& text) {
  const std::wstring wide = wide_from_utf8(text);
  if (wide.empty()) return;
  const int size =
      ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr, nullptr);
  write_raw(which, bytes);
}

}  // namespace molavestra::test
