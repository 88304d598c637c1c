#include "platform/downloads_folder.h"

#include "platform/download_names.h"
#include "platform/utf8_path.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace molavestra {

namespace fs = std::filesystem;

namespace {

// Past this many numbered names something else is wrong with the folder.
constexpr unsigned kMaxNumber = 9999;

}  // namespace

std::optional<fs::path> user_downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder || !*folder) return std::nullopt;
  fs::path answer(folder);
  if (!answer.is_absolute()) return std::nullopt;
  // GLib hands back the home folder for XDG_DOWNLOAD_DIR="$HOME/": user-dirs means
  // "no such folder" by it, and downloads must not land loose in the home folder.
  std::error_code ignored;
  const fs::path home(g_get_home_dir());
  if (answer.lexically_normal() == home.lexically_normal() || fs::equivalent(answer, home, ignored))
    return std::nullopt;
  return answer;
}

std::expected<fs::path, std::string> reserve_download_file(const fs::path& folder, const fs::path& name) {
  for (unsigned n = 0; n <= kMaxNumber; ++n) {
    const fs::path candidate = folder / numbered_file_name(name, n);
    // O_EXCL: the name is ours only when this very call made it; O_NOFOLLOW: a link of
    // that name counts as taken, never as a way to create something elsewhere.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      return std::unexpected("Impossible de creer " + utf8_from_path(candidate) + " : " + std::strerror(errno));
    }
  }
  return std::unexpected("Aucun nom libre pour " + utf8_from_path(name) + " dans " + utf8_from_path(folder));
}

}  // namespace molavestra
