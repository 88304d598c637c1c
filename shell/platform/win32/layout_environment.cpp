/*
 * Supplies the process-wide LayoutEnvironment on Windows. It reads environment variables as UTF-16
 * and returns them as UTF-8, gives the running executable's path, and checks whether a file exists
 * through path_exists. One static instance is built on first use and handed out by reference.
 */
#include "platform/layout_environment.h"

#include "platform/file_access.h"
#include "platform/win32/win32_text.h"

#include <vector>

namespace molavestra {
namespace {

class SystemLayoutEnvironment final : public LayoutEnvironment {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    const std::wstring wide_name = win32::wide_from_utf8(name);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
      // An empty value is present; a missing one says so.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    // size counts the terminating null and got does not, so got >= size means the value grew
    // between the two calls.
    if (got >= size) return std::nullopt;  // changed meanwhile
    value.resize(got);
    // A value that is not valid UTF-16 is not valid text: absent, as elsewhere.
    if (!win32::valid_utf16(value)) return std::nullopt;
    return win32::utf8_from_wide(value);
  }

  std::expected<std::filesystem::path, std::string> program_path() const override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (got == 0) return std::unexpected(win32::last_error_message());
      // got equal to the buffer size means the path was cut short. The buffer then doubles, up to
      // 32768 characters, the longest path Windows allows.
      if (got < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), got));
      if (buffer.size() >= 32768) return std::unexpected(win32::system_message(ERROR_INSUFFICIENT_BUFFER));
      buffer.resize(buffer.size() * 2);
    }
  }

  bool exists(const std::filesystem::path& path) const override { return path_exists(path); }
};

}  // namespace

const LayoutEnvironment& system_layout_environment() {
  static const SystemLayoutEnvironment environment;
  return environment;
}

std::filesystem::path default_program_data_base() { return std::filesystem::path(L"C:\\ProgramData"); }

}  // namespace molavestra
