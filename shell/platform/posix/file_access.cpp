#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace molavestra {
namespace {

std::unexpected<std::string> errno_failure(int error) { return std::unexpected(std::system_category().message(error)); }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<void, std::string> write_file_refusing_link(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW: a link planted under this name must not make us empty the file it
  // points to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno_failure(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return errno_failure(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno_failure(errno);
  return {};
}

std::expected<ReadOnlyFile, std::string> ReadOnlyFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_failure(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return errno_failure(error);
  }
  return ReadOnlyFile(fd);
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) ::close(fd_of(handle_));
}

std::expected<std::size_t, std::string> ReadOnlyFile::read(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_failure(errno);
  }
}

std::expected<std::size_t, std::string> ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_of(handle_), into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace molavestra
