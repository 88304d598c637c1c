#include "platform/open_folder.h"

#include "platform/utf8_path.h"
#include "platform/win32/win32_text.h"

#include <algorithm>
#include <memory>

namespace molavestra {
namespace fs = std::filesystem;

// Windows has no call that works relative to an open folder. The held handle is opened
// without FILE_SHARE_DELETE instead: while it is held, the folder can be neither
// renamed nor removed, so its path keeps naming it, and entries are reached by that
// path. FILE_FLAG_OPEN_REPARSE_POINT plays the part of O_NOFOLLOW.

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::unexpected<std::string> failure(DWORD error) { return std::unexpected(win32::system_message(error)); }
std::unexpected<std::string> last_failure() { return failure(::GetLastError()); }

bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

struct Closer {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, Closer>;

Handle open_handle(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return Handle(::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

bool valid(const Handle& h) { return h.get() != INVALID_HANDLE_VALUE; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct EntryInfo {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

// The entry itself, links not followed; its error code when it cannot be examined.
std::expected<EntryInfo, DWORD> entry_info(const fs::path& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(::GetLastError());
  ::FindClose(find);
  EntryInfo info{data.dwFileAttributes, 0};
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) info.reparse_tag = data.dwReserved0;
  return info;
}

// A symbolic link or a junction: a name that stands for another one.
bool is_link(const EntryInfo& info) {
  return (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(info.reparse_tag);
}

bool is_folder(const EntryInfo& info) { return (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Removes a link, a file, or a folder with everything in it, never following a link.
DWORD remove_tree_at(const fs::path& path) {
  auto info = entry_info(path);
  if (!info) return missing(info.error()) ? ERROR_SUCCESS : info.error();
  if (!is_folder(*info) || is_link(*info)) {
    if ((info->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(path.c_str(), info->attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A link to a folder is itself a folder entry: RemoveDirectoryW removes the link.
    const BOOL removed = is_folder(*info) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    return removed != 0 ? ERROR_SUCCESS : ::GetLastError();
  }
  DWORD first_error = ERROR_SUCCESS;
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW((path / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    first_error = ::GetLastError();
  } else {
    do {
      const std::wstring_view name(data.cFileName);
      if (name == L"." || name == L"..") continue;
      const DWORD error = remove_tree_at(path / data.cFileName);
      if (error != ERROR_SUCCESS && first_error == ERROR_SUCCESS) first_error = error;
    } while (::FindNextFileW(find, &data) != 0);
    ::FindClose(find);
  }
  if (::RemoveDirectoryW(path.c_str()) == 0 && first_error == ERROR_SUCCESS) first_error = ::GetLastError();
  return first_error;
}

// A verbatim "\\?\C:\x" or "\\?\UNC\host\share\x" path in its usual form, which every
// library takes.
fs::path without_verbatim_prefix(std::wstring text) {
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    text.replace(0, 8, L"\\\\");
  } else if (text.starts_with(L"\\\\?\\") && text.size() >= 6 && text[5] == L':') {
    text.erase(0, 4);
  }
  return fs::path(text);
}

}  // namespace

std::expected<OpenFolder, std::string> OpenFolder::open(const fs::path& path) {
  Handle h = open_handle(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS);
  if (!valid(h)) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) return last_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(ERROR_DIRECTORY);
  return OpenFolder(reinterpret_cast<std::intptr_t>(h.release()), path);
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

std::expected<OpenFolder::Made, std::string> OpenFolder::make_folder(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  const bool made = ::CreateDirectoryW(path.c_str(), nullptr) != 0;
  if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_failure();
  auto undo = [&](DWORD error) {
    if (made) ::RemoveDirectoryW(path.c_str());
    return failure(error);
  };
  // The entry itself: a link in the folder's place is refused, as is a file.
  Handle h = open_handle(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(h)) return undo(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) return undo(::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return undo(ERROR_CANT_RESOLVE_FILENAME);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return undo(ERROR_DIRECTORY);
  return Made{OpenFolder(reinterpret_cast<std::intptr_t>(h.release()), path), made};
}

// "In use" is a handle held on the folder: a remover first opens it with no sharing at
// all, which fails while any other handle is open. The held handle shares no deletion,
// so nobody else removes or renames the folder meanwhile. (It does not ask for the right
// to delete it: Wine then refuses to delete the files in it.)
std::expected<OpenFolder, std::string> OpenFolder::make_folder_in_use(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  if (::CreateDirectoryW(path.c_str(), nullptr) == 0) return last_failure();
  Handle h = open_handle(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(h)) return last_failure();  // a remover took it first: it goes with the remover
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) return last_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return failure(ERROR_CANT_RESOLVE_FILENAME);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(ERROR_DIRECTORY);
  return OpenFolder(reinterpret_cast<std::intptr_t>(h.release()), path);
}

std::expected<bool, std::string> OpenFolder::remove_tree_unless_in_use(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  auto info = entry_info(path);
  if (!info) {
    if (missing(info.error())) return true;
    return failure(info.error());
  }
  if (is_folder(*info) && !is_link(*info)) {
    Handle h = open_handle(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, 0, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!valid(h)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_SHARING_VIOLATION) return false;
      if (missing(error)) return true;
      return failure(error);
    }
    // Nobody holds it. A holder that takes it up from here on (only between making it
    // and opening it) keeps the folder itself: removal needs a sharing it refuses.
  }
  // Not a folder of ours (a link, a file): it goes itself.
  if (const DWORD error = remove_tree_at(path); error != ERROR_SUCCESS) return failure(error);
  return true;
}

std::expected<bool, std::string> OpenFolder::rename_held(OpenFolder& child, const std::string& to) const {
  // A folder is renamed through a handle with the right to delete it, which every other
  // open handle must share: the held one is let go and the folder taken up again at
  // once (a remover that got in between makes this open fail).
  if (child.handle_ != -1) ::CloseHandle(handle_of(std::exchange(child.handle_, -1)));
  Handle h = open_handle(child.path_, DELETE | FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(h)) return last_failure();
  const fs::path target = path_ / path_from_utf8(to);
  const std::wstring target_name = target.native();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target_name.size() + 1) * sizeof(wchar_t), 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());  // zeroed: never replaces
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target_name.size() * sizeof(wchar_t));
  std::copy(target_name.begin(), target_name.end(), rename->FileName);
  const BOOL renamed = ::SetFileInformationByHandle(h.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
  const DWORD error = renamed != 0 ? ERROR_SUCCESS : ::GetLastError();
  child.handle_ = reinterpret_cast<std::intptr_t>(h.release());
  if (renamed != 0) {
    child.path_ = target;
    return true;
  }
  // A folder in the target's place may answer "access denied": any entry there is taken.
  if ((error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED) &&
      entry_info(target)) {
    return false;
  }
  return failure(error);
}

std::expected<OpenFolder::Kind, std::string> OpenFolder::kind(const std::string& name) const {
  auto info = entry_info(path_ / path_from_utf8(name));
  if (!info) {
    if (missing(info.error())) return Kind::absent;
    return failure(info.error());
  }
  if (is_link(*info)) return Kind::link;
  if (is_folder(*info)) return Kind::folder;
  if ((info->attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return Kind::other;
  return Kind::file;
}

std::expected<void, std::string> OpenFolder::copy_file_in(const fs::path& source, const std::string& name) const {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link there is opened itself, and refused below with
  // anything else that is not a plain file on a disk.
  Handle in = open_handle(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(in)) return last_failure();
  BY_HANDLE_FILE_INFORMATION source_info{};
  if (::GetFileInformationByHandle(in.get(), &source_info) == 0) return last_failure();
  if ((source_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return failure(ERROR_CANT_RESOLVE_FILENAME);
  if ((source_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return failure(ERROR_DIRECTORY);
  if (::GetFileType(in.get()) != FILE_TYPE_DISK) return failure(ERROR_INVALID_PARAMETER);
  const fs::path target = path_ / path_from_utf8(name);
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT: a new file of our own, never an
  // existing file or a link's target. Its rights come from the folder, as any new file's.
  Handle out = open_handle(target, GENERIC_WRITE, 0, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (!valid(out)) return last_failure();

  DWORD error = ERROR_SUCCESS;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == 0) {
      error = ::GetLastError();
      break;
    }
    if (got == 0) break;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (::WriteFile(out.get(), buffer.data() + done, got - done, &put, nullptr) == 0 || put == 0) {
        error = ::GetLastError();
        break;
      }
      done += put;
    }
    if (error != ERROR_SUCCESS) break;
  }
  if (error == ERROR_SUCCESS && ::FlushFileBuffers(out.get()) == 0) error = ::GetLastError();
  if (::CloseHandle(out.release()) == 0 && error == ERROR_SUCCESS) error = ::GetLastError();
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(target.c_str());
    return failure(error);
  }
  return {};
}

std::expected<void, std::string> OpenFolder::create_file(const std::string& name) const {
  Handle h = open_handle(path_ / path_from_utf8(name), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(h)) return last_failure();
  return {};
}

std::expected<void, std::string> OpenFolder::flush_file(const std::string& name) const {
  Handle h =
      open_handle(path_ / path_from_utf8(name), GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!valid(h)) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) return last_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return failure(ERROR_CANT_RESOLVE_FILENAME);
  if (::FlushFileBuffers(h.get()) == 0) return last_failure();
  return {};
}

std::expected<void, std::string> OpenFolder::flush() const {
  // A folder flushes through a handle with write access. File systems that cannot
  // flush a folder say so with these codes; their names are then as safe as they get.
  Handle h = open_handle(path_, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!valid(h)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) return {};
    return failure(error);
  }
  if (::FlushFileBuffers(h.get()) == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
        error == ERROR_NOT_SUPPORTED) {
      return {};
    }
    return failure(error);
  }
  return {};
}

std::expected<void, std::string> OpenFolder::remove_file(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  auto info = entry_info(path);
  if (!info) {
    if (missing(info.error())) return {};
    return failure(info.error());
  }
  if (is_folder(*info) && !is_link(*info)) return failure(ERROR_ACCESS_DENIED);  // as DeleteFileW says for a folder
  const BOOL removed = is_folder(*info) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (removed == 0 && !missing(::GetLastError())) return last_failure();
  return {};
}

std::expected<void, std::string> OpenFolder::remove_folder(const std::string& name) const {
  if (::RemoveDirectoryW((path_ / path_from_utf8(name)).c_str()) == 0) return last_failure();
  return {};
}

std::expected<void, std::string> OpenFolder::remove_tree(const std::string& name) const {
  if (const DWORD error = remove_tree_at(path_ / path_from_utf8(name)); error != ERROR_SUCCESS) return failure(error);
  return {};
}

std::expected<std::vector<std::string>, std::string> OpenFolder::folder_names() const {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW((path_ / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return last_failure();
  std::vector<std::string> folders;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link counts when it leads to a folder.
      Handle target = open_handle(path_ / data.cFileName, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      BY_HANDLE_FILE_INFORMATION info{};
      if (!valid(target) || ::GetFileInformationByHandle(target.get(), &info) == 0 ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        continue;
      }
    }
    folders.push_back(win32::utf8_from_wide(name));
  } while (::FindNextFileW(find, &data) != 0);
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return failure(error);
  return folders;
}

std::expected<fs::path, std::string> OpenFolder::resolved_path() const {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetFinalPathNameByHandleW(handle_of(handle_), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) return last_failure();
    if (size < buffer.size()) {
      buffer.resize(size);
      return without_verbatim_prefix(std::move(buffer));
    }
    buffer.resize(size + 1);
  }
}

}  // namespace molavestra
