#include "diagnostic/presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace molavestra {

std::string chemin_texte(const std::filesystem::path& chemin) { return chemin.string(); }

bool chemin_existe(const std::filesystem::path& chemin) {
  struct stat info{};
  return ::stat(chemin.c_str(), &info) == 0;
}

Presence verifier_presence(std::string_view libelle, const std::filesystem::path& chemin, bool avec_erreur) {
  Presence result;
  const bool existe = chemin_existe(chemin);
  result.ligne.libelle = std::string(libelle);
  result.ligne.valeur = chemin_texte(chemin);
  result.ligne.ok = existe;
  if (!existe) {
    result.ligne.detail = kDetailIntrouvable;
    if (avec_erreur) result.erreur = std::string(libelle) + " introuvable : " + result.ligne.valeur;
  }
  return result;
}

bool tester_ecriture(const std::filesystem::path& dossier) {
  std::error_code ignored;
  std::filesystem::create_directories(dossier, ignored);

  const auto sonde = dossier / kWriteProbeName;
  // O_NOFOLLOW: a link planted under the probe's name must not make us empty the
  // file it points to.
  const int fd = ::open(sonde.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;

  const char contenu[] = {'o', 'k'};
  std::size_t ecrit = 0;
  while (ecrit < sizeof contenu) {
    const ssize_t n = ::write(fd, contenu + ecrit, sizeof contenu - ecrit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;  // the probe file stays, as on a failed write anywhere
    }
    ecrit += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::filesystem::remove(sonde, ignored);
  return true;
}

}  // namespace molavestra
