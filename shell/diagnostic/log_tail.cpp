#include "diagnostic/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace molavestra {

bool est_utf8_valide(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t longueur = 0;
    unsigned char min1 = 0x80, max1 = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      longueur = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      longueur = 3;
      if (b0 == 0xE0) min1 = 0xA0;  // overlong
      if (b0 == 0xED) max1 = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      longueur = 4;
      if (b0 == 0xF0) min1 = 0x90;  // overlong
      if (b0 == 0xF4) max1 = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < longueur) return false;
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b1 < min1 || b1 > max1) return false;
    for (std::size_t k = 2; k < longueur; ++k) {
      const auto bk = static_cast<unsigned char>(bytes[i + k]);
      if (bk < 0x80 || bk > 0xBF) return false;
    }
    i += longueur;
  }
  return true;
}

std::vector<std::string> decouper_lignes(std::string_view texte) {
  std::vector<std::string> lignes;
  std::size_t debut = 0;
  while (debut < texte.size()) {
    std::size_t fin = texte.find('\n', debut);
    if (fin == std::string_view::npos) {
      lignes.emplace_back(texte.substr(debut));
      break;
    }
    std::size_t longueur = fin - debut;
    if (longueur > 0 && texte[fin - 1] == '\r') --longueur;
    lignes.emplace_back(texte.substr(debut, longueur));
    debut = fin + 1;
  }
  return lignes;
}

std::vector<std::string> lire_fin_log(const std::filesystem::path& fichier, std::size_t max_lignes) {
  // Plain reads: a folder or an I/O error under this name must give an empty tail,
  // not an exception.
  const int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string texte;
  char bloc[65536];
  for (;;) {
    const ssize_t n = ::read(fd, bloc, sizeof bloc);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    texte.append(bloc, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!est_utf8_valide(texte) || max_lignes == 0) return {};
  // Only the last lines are kept: split from where they start, not the whole log.
  const std::string_view vue(texte);
  std::size_t fin = vue.size();
  if (fin > 0 && vue[fin - 1] == '\n') --fin;  // a final "\n" starts no line
  std::size_t debut = 0;
  std::size_t comptees = 0;
  for (std::size_t pos = fin; pos > 0;) {
    const std::size_t nl = vue.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (++comptees == max_lignes) {
      debut = nl + 1;
      break;
    }
    pos = nl;
  }
  return decouper_lignes(vue.substr(debut));
}

}  // namespace molavestra
