#include "platform/file_access.h"

#include "platform/win32/win32_text.h"

namespace molavestra {
namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::unexpected<std::string> failure() { return std::unexpected(win32::last_error_message()); }

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  // A link is followed: a dangling one counts as missing, as stat() says elsewhere.
  const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  // A file opened elsewhere without sharing still exists.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return ::GetLastError() == ERROR_SHARING_VIOLATION &&
         ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

std::expected<void, std::string> write_file_refusing_link(const std::filesystem::path& path, std::string_view bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target; it is then
  // refused before anything is emptied.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0) {
    auto error = failure();
    ::CloseHandle(h);
    return error;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return std::unexpected(win32::system_message(ERROR_CANT_ACCESS_FILE));
  }
  if (::SetEndOfFile(h) == 0) {
    auto error = failure();
    ::CloseHandle(h);
    return error;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    if (::WriteFile(h, bytes.data() + written, chunk, &n, nullptr) == 0 || n == 0) {
      auto error = failure();
      ::CloseHandle(h);
      return error;
    }
    written += n;
  }
  if (::CloseHandle(h) == 0) return failure();
  return {};
}

std::expected<ReadOnlyFile, std::string> ReadOnlyFile::open(const std::filesystem::path& path) {
  // Shared for writing and deleting: the server keeps its log open and may empty it.
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused: another
  // file's content must not pass for this one's. Only a file on disk is read.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure();
  ReadOnlyFile file(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0) return failure();
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(h) != FILE_TYPE_DISK) {
    return std::unexpected(win32::system_message(ERROR_CANT_ACCESS_FILE));
  }
  return file;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) ::CloseHandle(handle_of(handle_));
}

std::expected<std::size_t, std::string> ReadOnlyFile::read(char* into, std::size_t size) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::ReadFile(handle_of(handle_), into, chunk, &n, nullptr) == 0) return failure();
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::string> ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (::ReadFile(handle_of(handle_), into + done, chunk, &n, &at) == 0) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return failure();
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace molavestra
