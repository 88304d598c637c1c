#include "diagnostic/presence.h"

#include "platform/file_access.h"
#include "platform/utf8_path.h"

#include <system_error>

namespace molavestra {

std::string path_text(const std::filesystem::path& chemin) { return utf8_from_path(chemin); }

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
  // A link planted under the probe's name is refused: the file it points to must not
  // be emptied. A failed write leaves the probe file there, as anywhere else.
  if (!write_file_refusing_link(probe, "ok")) return false;
  std::filesystem::remove(probe, ignored);
  return true;
}

}  // namespace molavestra
