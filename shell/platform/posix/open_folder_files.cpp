// OpenFolder: whole files moved between held folders.
#include "platform/open_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace molavestra {

namespace {

// Turns an errno value into the system's message text, the form every error in this file takes.
std::string system_text(int error) { return std::system_category().message(error); }

std::unexpected<std::string> failure(int error) { return std::unexpected(system_text(error)); }

// Owns one descriptor and closes it on destruction; copying is deleted so that no two owners close
// the same number. A negative value means none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the close's own error (a delayed write failure) is the answer.
  int close() {
    const int result = ::close(fd_);
    // Marked closed before returning, so the destructor never closes the number again, possibly
    // after another open has reused it.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The regular file `name` of `dir` open for reading: O_NOFOLLOW refuses a link,
// O_NONBLOCK keeps a FIFO from holding the open, and fstat refuses all but a file.
std::expected<int, int> open_regular(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  // Reads of a regular file never block anyway; plain blocking reads from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 makes no progress, so it is reported as ENOSPC rather than looping
    // for ever.
    if (put <= 0) return put < 0 ? errno : ENOSPC;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int copy_contents(int in, int out) {
  for (;;) {
    // With null offsets, copy_file_range advances both files' own positions, so a fallback after a
    // partial copy resumes where it stopped. Each call asks for up to 1 GiB, and 0 means the end
    // of the input.
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return 0;
    if (errno == EINTR) continue;
    // These four errors mean this way of copying does not work between these files; any other
    // error is a real failure and is returned.
    if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;  // not supported between these files: plain reads and writes
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int error = write_all(out, buffer.data(), static_cast<std::size_t>(got)); error != 0) return error;
  }
}

}  // namespace

std::expected<OpenFolder, std::string> OpenFolder::open_folder(const std::string& name) const {
  const int fd = ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    // With O_DIRECTORY and O_NOFOLLOW, a link in the name's place fails with ENOTDIR on Linux; a
    // check that does not follow links shows it is a link, so ELOOP is reported instead.
    if (::fstatat(static_cast<int>(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      error = ELOOP;
    }
    return failure(error);
  }
  return OpenFolder(fd, path_ / name);
}

std::expected<std::vector<std::string>, std::string> OpenFolder::file_names() const {
  // A copy of the descriptor, because closedir closes the one it was given while this folder must
  // stay open; rewinddir then restarts at the first entry, since the copy shares the read
  // position.
  const int copy = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failure(errno);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return failure(error);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    // Only regular files count. The check does not follow links, so a link to a file is left out,
    // as are folders.
    if (::fstatat(static_cast<int>(handle_), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      names.emplace_back(entry->d_name);
    }
    // errno is reset after each entry: a failed fstatat would set it, and the end of the loop
    // would then take that as a readdir error.
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return failure(error);
  return names;
}

std::expected<std::uint64_t, std::string> OpenFolder::file_size(const std::string& name) const {
  struct stat info {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  // A link is refused with ELOOP rather than sized; a folder gives EISDIR and any other kind gives
  // EINVAL.
  if (S_ISLNK(info.st_mode)) return failure(ELOOP);
  if (!S_ISREG(info.st_mode)) return failure(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  return static_cast<std::uint64_t>(info.st_size);
}

// Reads at most limit bytes; a longer file yields its first limit bytes with no error. With limit
// 100000, the reads ask for 65536 and then 34464 bytes. A limit of 0 reads nothing.
std::expected<std::string, std::string> OpenFolder::read_file(const std::string& name, std::size_t limit) const {
  auto opened = open_regular(static_cast<int>(handle_), name.c_str());
  if (!opened) return failure(opened.error());
  Fd in(*opened);
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const ssize_t got = ::read(in.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::expected<void, std::string> OpenFolder::write_file(const std::string& name, std::string_view bytes) const {
  // O_EXCL makes an existing name fail with EEXIST, so nothing is overwritten; the mode 0666 is
  // cut by the umask.
  Fd out(::openat(static_cast<int>(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return failure(errno);
  int error = write_all(out.get(), bytes.data(), bytes.size());
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  // The close always runs; its error counts only when nothing failed before it.
  if (const int closed = out.close(); error == 0) error = closed;
  if (error != 0) {
    ::unlinkat(static_cast<int>(handle_), name.c_str(), 0);
    return failure(error);
  }
  return {};
}

std::expected<void, std::string> OpenFolder::copy_file_from(const OpenFolder& from, const std::string& from_name,
                                                            const std::string& name) const {
  auto opened = open_regular(static_cast<int>(from.handle_), from_name.c_str());
  if (!opened) return failure(opened.error());
  Fd in(*opened);
  struct stat info {};
  // fstat on the open descriptor gives the mode of the very file being read. Its bits through 0777
  // become the new file's mode, without setuid, setgid or sticky, and the umask then cuts it.
  if (::fstat(in.get(), &info) != 0) return failure(errno);
  // O_EXCL with O_NOFOLLOW: a new file of our own, never an existing file or a link's target.
  Fd out(::openat(static_cast<int>(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  info.st_mode & 0777));
  if (!out.valid()) return failure(errno);
  int error = copy_contents(in.get(), out.get());
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (const int closed = out.close(); error == 0) error = closed;
  if (error != 0) {
    ::unlinkat(static_cast<int>(handle_), name.c_str(), 0);
    return failure(error);
  }
  return {};
}

std::expected<void, std::string> OpenFolder::rename_entry(const std::string& name, const OpenFolder& to,
                                                          const std::string& to_name, bool replace) const {
  const int here = static_cast<int>(handle_);
  const int there = static_cast<int>(to.handle_);
  // With replace, an existing file at to_name is swapped out in one renameat; without it, the move
  // must fail whenever to_name exists.
  if (replace) {
    // rename() would also replace an empty folder: only a file (or nothing) may be replaced.
    struct stat info {};
    if (::fstatat(there, to_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      return failure(EISDIR);
    }
    if (::renameat(here, name.c_str(), there, to_name.c_str()) != 0) return failure(errno);
    return {};
  }
  if (::renameat2(here, name.c_str(), there, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS is taken to mean the flag is unsupported; any other error, EEXIST included,
  // is returned as is.
  if (errno != EINVAL && errno != ENOSYS) return failure(errno);
  // A file system without RENAME_NOREPLACE: link then unlink keeps the no-replace rule
  // for files; a folder is renamed after checking, as close as it can get.
  struct stat info {};
  if (::fstatat(here, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  if (!S_ISDIR(info.st_mode)) {
    // linkat fails with EEXIST when to_name exists, so no file is replaced; the old name is
    // removed only after the new one exists.
    if (::linkat(here, name.c_str(), there, to_name.c_str(), 0) != 0) return failure(errno);
    ::unlinkat(here, name.c_str(), 0);
    return {};
  }
  if (::fstatat(there, to_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return failure(EEXIST);
  if (::renameat(here, name.c_str(), there, to_name.c_str()) != 0) return failure(errno);
  return {};
}

std::expected<void, std::string> OpenFolder::link_file(const std::string& name, const OpenFolder& to,
                                                       const std::string& to_name) const {
  struct stat info {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  // Only a regular file is linked: a link gives ELOOP and anything else gives EINVAL, while a
  // missing name gives fstatat's own error.
  if (!S_ISREG(info.st_mode)) return failure(S_ISLNK(info.st_mode) ? ELOOP : EINVAL);
  // Flag 0: a link in the place of `name` would get the new name itself, never its target.
  if (::linkat(static_cast<int>(handle_), name.c_str(), static_cast<int>(to.handle_), to_name.c_str(), 0) != 0) {
    return failure(errno);
  }
  return {};
}

}  // namespace molavestra
