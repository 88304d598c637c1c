#include "diagnostic/presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace molavestra {

std::string path_text(const std::filesystem::path& chemin) { return chemin.string(); }

bool path_exists(const std::filesystem::path& chemin) {
  struct stat info {};
  return ::stat(chemin.c_str(), &info) == 0;
}

Presence verifier_presence(std::string_view libelle, const std::filesystem::path& chemin, bool avec_erreur) {
  Presence result;
  const bool exists = path_exists(chemin);
  result.line.libelle = std::string(libelle);
  result.line.valeur = path_text(chemin);
  result.line.ok = exists;
  if (!exists) {
    result.line.detail = kMissingPathDetail;
    if (avec_erreur) result.error = std::string(libelle) + " introuvable : " + result.line.valeur;
  }
  return result;
}

bool tester_ecriture(const std::filesystem::path& dossier) {
  std::error_code ignored;
  std::filesystem::create_directories(dossier, ignored);

  const auto probe = dossier / kWriteProbeName;
  // O_NOFOLLOW: a link planted under the probe's name must not make us empty the
  // file it points to.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;

  const char content[] = {'o', 'k'};
  std::size_t written = 0;
  while (written < sizeof content) {
    const ssize_t n = ::write(fd, content + written, sizeof content - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;  // the probe file stays, as on a failed write anywhere
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::filesystem::remove(probe, ignored);
  return true;
}

}  // namespace molavestra
