#include "platform/downloads_folder.h"

#include "platform/download_names.h"
#include "platform/utf8_path.h"
#include "platform/win32/win32_text.h"

#include <windows.h>
// After windows.h, which these build on.
#include <shlobj.h>

#include <string>

namespace molavestra {

namespace fs = std::filesystem;

namespace {

// Past this many numbered names something else is wrong with the folder.
constexpr unsigned kMaxNumber = 9999;

}  // namespace

std::optional<fs::path> user_downloads_folder() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder);
  // The path is built from the wide text itself: never through a narrow string, which
  // would widen it byte by byte.
  std::optional<fs::path> answer;
  if (SUCCEEDED(result) && folder && *folder) answer = fs::path(std::wstring(folder));
  CoTaskMemFree(folder);  // owned by the caller even on failure; null is allowed
  if (answer && !answer->is_absolute()) return std::nullopt;
  return answer;
}

std::expected<fs::path, std::string> reserve_download_file(const fs::path& folder, const fs::path& name) {
  for (unsigned n = 0; n <= kMaxNumber; ++n) {
    const fs::path candidate = folder / numbered_file_name(name, n);
    // CREATE_NEW: the name is ours only when this very call made it; a link or a
    // folder of that name counts as taken.
    HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return candidate;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    // A folder of that name answers "access denied" rather than "exists".
    if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    return std::unexpected("Impossible de creer " + utf8_from_path(candidate) + " : " + win32::system_message(error));
  }
  return std::unexpected("Aucun nom libre pour " + utf8_from_path(name) + " dans " + utf8_from_path(folder));
}

}  // namespace molavestra
