#include "platform/downloads_folder.h"

#include <windows.h>
// After windows.h, which these build on.
#include <shlobj.h>

#include <string>

namespace molavestra {

std::optional<std::filesystem::path> user_downloads_folder() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder);
  // The path is built from the wide text itself: never through a narrow string, which
  // would widen it byte by byte.
  std::optional<std::filesystem::path> answer;
  if (SUCCEEDED(result) && folder && *folder) answer = std::filesystem::path(std::wstring(folder));
  CoTaskMemFree(folder);  // owned by the caller even on failure; null is allowed
  if (answer && !answer->is_absolute()) return std::nullopt;
  return answer;
}

}  // namespace molavestra
