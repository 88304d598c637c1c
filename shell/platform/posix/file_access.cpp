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

// A descriptor opened with O_NONBLOCK: refused unless it is a plain file, then made
// blocking again for the reads and writes that follow.
std::expected<void, std::string> make_plain_and_blocking(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno_failure(errno);
  if (!S_ISREG(info.st_mode)) return errno_failure(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_failure(errno);
  return {};
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<void, std::string> write_file_refusing_link(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW: a link planted under this name must not make us empty the file it
  // points to.
  // O_NONBLOCK and a plain file only: a FIFO under this name would otherwise block the
  // open until someone reads it. Emptied once it is known to be a plain file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return errno_failure(errno);
  if (auto plain = make_plain_and_blocking(fd); !plain) {
    ::close(fd);
    return plain;
  }
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return errno_failure(error);
  }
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
  // Neither a link (another file's content must not pass for this one's) nor anything
  // but a plain file: a FIFO would block the first read for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno_failure(errno);
  if (auto plain = make_plain_and_blocking(fd); !plain) {
    ::close(fd);
    return std::unexpected(plain.error());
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
