/*
 * Renders a diagnostic report as plain text for a person. It prints the timestamp and server
 * state, one marked line per check with its detail indented beneath, then the error list, the
 * warning list and the log tail.
 */
#include "diagnostic/rapport.h"

namespace molavestra {
namespace {

// Prints the title, then each item as "  - item". An empty list prints the `if_empty` word
// indented instead, so a block is never left blank under its title.
void list(std::string& out, const char* title, const std::vector<std::string>& items, const char* if_empty) {
  out += title;
  out += '\n';
  if (items.empty()) {
    out += "  ";
    out += if_empty;
    out += '\n';
  }
  for (const auto& e : items) out += "  - " + e + '\n';
}

}  // namespace

std::string report_to_text(const RapportDiagnostic& r) {
  std::string out;
  out += "Diagnostic MolavestraViza du " + r.horodatage + '\n';
  out += std::string("Serveur actif : ") + (r.serveur_actif ? "oui" : "non") + " (" + r.url_locale + ")\n\n";
  out += "Verifications :\n";
  for (const auto& v : r.verifications) {
    // Both marks pad to the same width, so labels line up. The detail goes on its own line,
    // indented to start under the label.
    out += std::string(v.ok ? "  [OK]     " : "  [ECHEC]  ") + v.libelle + " : " + v.valeur + '\n';
    if (v.detail) out += "           " + *v.detail + '\n';
  }
  out += '\n';
  list(out, "Erreurs :", r.erreurs, "aucune");
  list(out, "Avertissements :", r.avertissements, "aucun");
  out += "\nDernieres lignes du journal du serveur (" + r.log_path + ") :\n";
  // An empty tail covers both a missing log and an unreadable one, since the report keeps no
  // difference between them.
  if (r.log_dernieres_lignes.empty()) out += "  (vide ou illisible)\n";
  for (const auto& l : r.log_dernieres_lignes) out += "  | " + l + '\n';
  return out;
}

}  // namespace molavestra
