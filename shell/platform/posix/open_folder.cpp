#include "platform/open_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

bool is_dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The names in the open folder `dir`, read through a copy of its descriptor.
std::expected<std::vector<std::string>, int> names_in(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  ::rewinddir(listing);  // the copy shares the reading position
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_dot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return std::unexpected(error);
  return names;
}

// Removes `name` in `dir` and, for a folder, everything in it, opening each folder
// without following a link. Returns 0 or an errno value.
// What the data root's files and folders get, whatever the umask: the owner and the
// folder's group (a setgid group folder hands its group down), nobody else.
constexpr mode_t kFileMode = 0660;
constexpr mode_t kFolderMode = 0770;

// Gives the folder just made its fixed mode, keeping the setgid bit it inherited.
int fix_folder_mode(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (::fchmod(fd, (info.st_mode & S_ISGID) | kFolderMode) != 0) return errno;
  return 0;
}

// True when `name` in `dir` is the very file or folder open as `fd`.
bool names_the_same(int dir, const char* name, int fd) {
  struct stat named {};
  struct stat held {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int remove_tree_at(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int folder = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return errno;
  int first_error = 0;
  if (auto names = names_in(folder)) {
    for (const auto& entry : *names) {
      if (const int error = remove_tree_at(folder, entry.c_str()); error != 0 && first_error == 0) first_error = error;
    }
  } else {
    first_error = names.error();
  }
  ::close(folder);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && first_error == 0) first_error = errno;
  return first_error;
}

}  // namespace

std::expected<OpenFolder, std::string> OpenFolder::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return OpenFolder(fd, path);
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

std::expected<OpenFolder::Made, std::string> OpenFolder::make_folder(const std::string& name) const {
  const bool made = ::mkdirat(fd_of(handle_), name.c_str(), kFolderMode) == 0;
  if (!made && errno != EEXIST) return last_error();
  // O_NOFOLLOW: a link in the folder's place fails here, as does a file.
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    if (::fstatat(fd_of(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      error = ELOOP;  // Linux says ENOTDIR for a link here: name the link
    }
    if (made) ::unlinkat(fd_of(handle_), name.c_str(), AT_REMOVEDIR);
    return std::unexpected(system_text(error));
  }
  if (made) {
    if (const int error = fix_folder_mode(fd); error != 0) {
      ::close(fd);
      ::unlinkat(fd_of(handle_), name.c_str(), AT_REMOVEDIR);
      return std::unexpected(system_text(error));
    }
  }
  return Made{OpenFolder(fd, path_ / name), made};
}

// "In use" is an exclusive flock on the folder itself: it goes with the last
// descriptor, so a holder that is killed leaves a folder that anyone may remove.
std::expected<OpenFolder, std::string> OpenFolder::make_folder_in_use(const std::string& name) const {
  if (::mkdirat(fd_of(handle_), name.c_str(), kFolderMode) != 0) return last_error();
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = fd < 0 ? errno : fix_folder_mode(fd);
  // A remover that took it between the mkdir and the lock may have removed it meanwhile.
  if (error == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) error = errno;
  if (error == 0 && !names_the_same(fd_of(handle_), name.c_str(), fd)) error = ESTALE;
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(system_text(error));
  }
  return OpenFolder(fd, path_ / name);
}

std::expected<bool, std::string> OpenFolder::remove_tree_unless_in_use(const std::string& name) const {
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno != ELOOP && errno != ENOTDIR) return last_error();
    // Not a folder (a link, a file): nobody holds it as a folder; it goes itself.
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    return std::unexpected(system_text(error));
  }
  // Removed while the lock is held, so that nobody takes it up meanwhile.
  const int error = remove_tree_at(fd_of(handle_), name.c_str());
  if (fd >= 0) ::close(fd);
  if (error != 0) return std::unexpected(system_text(error));
  return true;
}

std::expected<bool, std::string> OpenFolder::rename_held(OpenFolder& child, const std::string& to) const {
  const std::string from = child.path_.filename().string();
  if (::renameat2(fd_of(handle_), from.c_str(), fd_of(handle_), to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    return last_error();
  }
  // Whoever may write this folder may also have put something else under the old name.
  if (!names_the_same(fd_of(handle_), to.c_str(), fd_of(child.handle_))) return std::unexpected(system_text(ESTALE));
  child.path_ = path_ / to;
  return true;
}

std::expected<OpenFolder::Kind, std::string> OpenFolder::kind(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_of(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::absent;
    return last_error();
  }
  if (S_ISREG(info.st_mode)) return Kind::file;
  if (S_ISDIR(info.st_mode)) return Kind::folder;
  if (S_ISLNK(info.st_mode)) return Kind::link;
  return Kind::other;
}

std::expected<void, std::string> OpenFolder::copy_file_in(const fs::path& source, const std::string& name) const {
  // O_NOFOLLOW: a link there fails (ELOOP); O_NONBLOCK: a pipe put there cannot hold
  // the copy up, and is refused below with anything else that is not a plain file.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat info {};
  int refused = ::fstat(in, &info) != 0 ? errno : 0;
  if (refused == 0 && !S_ISREG(info.st_mode)) refused = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  if (refused != 0) {
    ::close(in);
    return std::unexpected(system_text(refused));
  }
  // O_EXCL with O_NOFOLLOW: a new file of our own, never an existing file or a link's target.
  const int out =
      ::openat(fd_of(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (out < 0 || ::fchmod(out, kFileMode) != 0) {
    const int error = errno;
    if (out >= 0) {
      ::close(out);
      ::unlinkat(fd_of(handle_), name.c_str(), 0);
    }
    ::close(in);
    return std::unexpected(system_text(error));
  }

  int error = 0;
  bool whole_range = true;  // copy_file_range first; plain reads and writes where it is not supported
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
      whole_range = false;
    } else {
      error = errno;
    }
    break;
  }
  if (!whole_range) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      for (ssize_t done = 0; done < got && error == 0;) {
        const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno != EINTR) error = errno;
        if (put > 0) done += put;
      }
      if (error != 0) break;
    }
  }
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) {
    ::unlinkat(fd_of(handle_), name.c_str(), 0);
    return std::unexpected(system_text(error));
  }
  return {};
}

std::expected<void, std::string> OpenFolder::create_file(const std::string& name) const {
  const int fd =
      ::openat(fd_of(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return last_error();
  const int error = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) {
    ::unlinkat(fd_of(handle_), name.c_str(), 0);
    return std::unexpected(system_text(error));
  }
  return {};
}

std::expected<void, std::string> OpenFolder::flush_file(const std::string& name) const {
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return std::unexpected(system_text(error));
  return {};
}

std::expected<void, std::string> OpenFolder::flush() const {
  if (::fsync(fd_of(handle_)) != 0) return last_error();
  return {};
}

std::expected<void, std::string> OpenFolder::remove_file(const std::string& name) const {
  if (::unlinkat(fd_of(handle_), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::expected<void, std::string> OpenFolder::remove_folder(const std::string& name) const {
  if (::unlinkat(fd_of(handle_), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

std::expected<void, std::string> OpenFolder::remove_tree(const std::string& name) const {
  if (const int error = remove_tree_at(fd_of(handle_), name.c_str()); error != 0) {
    return std::unexpected(system_text(error));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> OpenFolder::folder_names() const {
  auto names = names_in(fd_of(handle_));
  if (!names) return std::unexpected(system_text(names.error()));
  std::vector<std::string> folders;
  for (auto& name : *names) {
    struct stat info {};
    if (::fstatat(fd_of(handle_), name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
      folders.push_back(std::move(name));
    }
  }
  return folders;
}

std::expected<fs::path, std::string> OpenFolder::resolved_path() const {
  std::error_code ec;
  fs::path resolved = fs::canonical(path_, ec);
  if (ec) return std::unexpected(ec.message());
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_of(handle_), &held) != 0 || ::stat(resolved.c_str(), &named) != 0) return last_error();
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(system_text(ESTALE));  // the path now names another folder
  }
  return resolved;
}

}  // namespace molavestra
