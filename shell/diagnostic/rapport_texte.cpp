/*
 * Renders a diagnostic report as plain text. It prints the header, the checks with their marks and
 * details, the error and warning lists, and the log tail.
 */
#include "diagnostic/rapport.h"

namespace molavestra {
namespace {

// Prints the title, then each element as "  - element". An empty list prints the `vide` word, so
// each block shows that it is empty.
void liste(std::string& out, const char* titre, const std::vector<std::string>& elements, const char* vide) {
  out += titre;
  out += '\n';
  if (elements.empty()) {
    out += "  ";
    out += vide;
    out += '\n';
  }
  for (const auto& e : elements) out += "  - " + e + '\n';
}

}  // namespace

// The marks are padded to one width so labels align. Details are indented beneath their line, and
// an empty log tail prints a fixed notice.
std::string rapport_en_texte(const RapportDiagnostic& r) {
  std::string out;
  out += "Diagnostic MolavestraViza du " + r.horodatage + '\n';
  out += std::string("Serveur actif : ") + (r.serveur_actif ? "oui" : "non") + " (" + r.url_locale + ")\n\n";
  out += "Verifications :\n";
  for (const auto& v : r.verifications) {
    out += std::string(v.ok ? "  [OK]     " : "  [ECHEC]  ") + v.libelle + " : " + v.valeur + '\n';
    if (v.detail) out += "           " + *v.detail + '\n';
  }
  out += '\n';
  liste(out, "Erreurs :", r.erreurs, "aucune");
  liste(out, "Avertissements :", r.avertissements, "aucun");
  out += "\nDernieres lignes du journal du serveur (" + r.log_path + ") :\n";
  if (r.log_dernieres_lignes.empty()) out += "  (vide ou illisible)\n";
  for (const auto& l : r.log_dernieres_lignes) out += "  | " + l + '\n';
  return out;
}

}  // namespace molavestra
