// OpenFolder: whole files moved between held folders. Entries are reached by the held
// folder's path (see open_folder.cpp); FILE_FLAG_OPEN_REPARSE_POINT plays the part of
// O_NOFOLLOW, and a handle's own file type tells a file from a pipe or a device.
#include "platform/open_folder.h"

#include "platform/utf8_path.h"
#include "platform/win32/win32_text.h"

#include <algorithm>
#include <memory>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

// Turns a Win32 error code into the error text that every public method below returns, so callers
// see a readable message and never a raw code.
std::unexpected<std::string> failure(DWORD error) { return std::unexpected(win32::system_message(error)); }
std::unexpected<std::string> last_failure() { return failure(::GetLastError()); }

// Deleter for the Handle alias. A failed CreateFileW yields INVALID_HANDLE_VALUE, which is not
// null, so unique_ptr still calls this deleter, and the check keeps that value from being closed.
struct Closer {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, Closer>;

// A Handle built from a failed open is non-null but holds INVALID_HANDLE_VALUE, so this test must
// be used instead of the unique_ptr's bool.
bool valid(const Handle& h) { return h.get() != INVALID_HANDLE_VALUE; }

Handle open_handle(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return Handle(::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

bool is_reparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The regular file at `path` open for reading, links not followed.
std::expected<Handle, DWORD> open_regular(const fs::path& path) {
  // Others may still read and write the file, but not delete or rename it while it is open.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the reparse check below sees the link and
  // not its target.
  Handle h = open_handle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (!valid(h)) return std::unexpected(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) return std::unexpected(::GetLastError());
  if (is_reparse(info.dwFileAttributes)) return std::unexpected(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
  // A directory or a non-disk handle, such as a pipe or a character device, is refused with a
  // distinct code, so the caller can tell this case from a link.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return std::unexpected(static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  }
  return h;
}

// Returns ERROR_SUCCESS or the first failing WriteFile's error. It loops because WriteFile may
// accept fewer bytes than asked.
DWORD write_all(HANDLE out, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    // Chunks are capped at 1 MiB so the count fits a DWORD. For example, 3,500,000 bytes go out as
    // 1,048,576 + 1,048,576 + 1,048,576 + 354,272.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
    DWORD put = 0;
    if (::WriteFile(out, data + done, chunk, &put, nullptr) == 0 || put == 0) return ::GetLastError();
    done += put;
  }
  return ERROR_SUCCESS;
}

// A new file of our own at `path`: never an existing file or a link's target.
Handle create_new(const fs::path& path) {
  // CREATE_NEW fails if any entry already has that name, a link included. Share mode 0 keeps every
  // other open out until the handle closes.
  return open_handle(path, GENERIC_WRITE, 0, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
}

}  // namespace

std::expected<OpenFolder, std::string> OpenFolder::open_folder(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. The reparse flag stops a
  // junction or symlink from being followed.
  Handle h = open_handle(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(h)) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) return last_failure();
  if (is_reparse(info.dwFileAttributes)) return failure(ERROR_CANT_RESOLVE_FILENAME);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(ERROR_DIRECTORY);
  // Ownership of the directory handle passes to the new OpenFolder through release(), so this
  // Handle does not close it.
  return OpenFolder(reinterpret_cast<std::intptr_t>(h.release()), path);
}

std::expected<std::vector<std::string>, std::string> OpenFolder::file_names() const {
  WIN32_FIND_DATAW data{};
  // "." and ".." come back as directories and are skipped by the attribute filter, like every
  // subfolder, link and device.
  const HANDLE find = ::FindFirstFileW((path_ / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return last_failure();
  std::vector<std::string> names;
  do {
    const DWORD attributes = data.dwFileAttributes;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0) {
      names.push_back(win32::utf8_from_wide(data.cFileName));
    }
  } while (::FindNextFileW(find, &data) != 0);
  // The error is read before FindClose so that the close cannot overwrite it. ERROR_NO_MORE_FILES
  // is the normal end of the listing.
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return failure(error);
  return names;
}

std::expected<std::uint64_t, std::string> OpenFolder::file_size(const std::string& name) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW((path_ / path_from_utf8(name)).c_str(), GetFileExInfoStandard, &data) == 0) {
    return last_failure();
  }
  if (is_reparse(data.dwFileAttributes)) return failure(ERROR_CANT_RESOLVE_FILENAME);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return failure(ERROR_DIRECTORY);
  // The size is joined from two 32-bit halves. High 1 and low 5 give 4,294,967,301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::expected<std::string, std::string> OpenFolder::read_file(const std::string& name, std::size_t limit) const {
  auto in = open_regular(path_ / path_from_utf8(name));
  if (!in) return failure(in.error());
  std::string bytes;
  std::vector<char> buffer(65536);
  // Reading stops at `limit` bytes or at end of file, whichever comes first. Bytes past the limit
  // are never read. A limit of 0 returns an empty string.
  while (bytes.size() < limit) {
    DWORD got = 0;
    // Each read asks only for what the limit still allows. With a limit of 100,000, the first read
    // asks for 65,536 bytes and the second for 34,464.
    const DWORD want = static_cast<DWORD>(std::min(buffer.size(), limit - bytes.size()));
    if (::ReadFile(in->get(), buffer.data(), want, &got, nullptr) == 0) return last_failure();
    if (got == 0) break;
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

std::expected<void, std::string> OpenFolder::write_file(const std::string& name, std::string_view bytes) const {
  const fs::path target = path_ / path_from_utf8(name);
  Handle out = create_new(target);
  if (!valid(out)) return last_failure();
  DWORD error = write_all(out.get(), bytes.data(), bytes.size());
  // The first error is kept. A flush failure is recorded only when every write succeeded.
  if (error == ERROR_SUCCESS && ::FlushFileBuffers(out.get()) == 0) error = ::GetLastError();
  // release() hands the handle to CloseHandle, so Closer never closes it a second time. The file
  // must be closed before the DeleteFileW below can remove it.
  if (::CloseHandle(out.release()) == 0 && error == ERROR_SUCCESS) error = ::GetLastError();
  // On any failure the half-written file is deleted, so no partial file is left under `name`.
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(target.c_str());
    return failure(error);
  }
  return {};
}

std::expected<void, std::string> OpenFolder::copy_file_from(const OpenFolder& from, const std::string& from_name,
                                                            const std::string& name) const {
  auto in = open_regular(from.path_ / path_from_utf8(from_name));
  if (!in) return failure(in.error());
  const fs::path target = path_ / path_from_utf8(name);
  Handle out = create_new(target);
  if (!valid(out)) return last_failure();
  DWORD error = ERROR_SUCCESS;
  // One 1 MiB buffer serves the whole copy. write_all covers any partial writes of each chunk.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(in->get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == 0) {
      error = ::GetLastError();
      break;
    }
    if (got == 0) break;
    if (error = write_all(out.get(), buffer.data(), got); error != ERROR_SUCCESS) break;
  }
  if (error == ERROR_SUCCESS && ::FlushFileBuffers(out.get()) == 0) error = ::GetLastError();
  if (::CloseHandle(out.release()) == 0 && error == ERROR_SUCCESS) error = ::GetLastError();
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(target.c_str());
    return failure(error);
  }
  return {};
}

std::expected<void, std::string> OpenFolder::rename_entry(const std::string& name, const OpenFolder& to,
                                                          const std::string& to_name, bool replace) const {
  const fs::path target = to.path_ / path_from_utf8(to_name);
  // With replacement asked, an existing directory at the target is refused here rather than handed
  // to MoveFileExW.
  if (replace) {
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return failure(ERROR_DIRECTORY);
    }
  }
  // MoveFileExW renames the entry itself, a link included, never what it points to.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  // Without `replace`, an existing target makes MoveFileExW fail. MOVEFILE_WRITE_THROUGH returns
  // only after the move is flushed to disk.
  if (::MoveFileExW((path_ / path_from_utf8(name)).c_str(), target.c_str(), flags) == 0) return last_failure();
  return {};
}

std::expected<void, std::string> OpenFolder::link_file(const std::string& name, const OpenFolder& to,
                                                       const std::string& to_name) const {
  const fs::path source = path_ / path_from_utf8(name);
  const DWORD attributes = ::GetFileAttributesW(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  // A link or a directory is refused with the same code, so only a plain file gets a second name.
  if (is_reparse(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failure(ERROR_CANT_RESOLVE_FILENAME);
  }
  // The new name refers to the same file data as `name`. Both folders must be on one volume for
  // CreateHardLinkW to succeed.
  if (::CreateHardLinkW((to.path_ / path_from_utf8(to_name)).c_str(), source.c_str(), nullptr) == 0) {
    return last_failure();
  }
  return {};
}

}  // namespace molavestra
