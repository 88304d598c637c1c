#include "diagnostic/verification.h"

#include <nlohmann/json.hpp>

namespace molavestra {
namespace {

using ojson = nlohmann::ordered_json;

ojson to_ojson(const Verification& ligne) {
  ojson j;
  j["libelle"] = ligne.libelle;
  j["ok"] = ligne.ok;
  j["valeur"] = ligne.valeur;
  j["detail"] = ligne.detail ? ojson(*ligne.detail) : ojson(nullptr);
  return j;
}

std::string compact(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::string verification_to_json(const Verification& ligne) { return compact(to_ojson(ligne)); }

std::string rapport_to_json(const RapportDiagnostic& r) {
  ojson j;
  j["horodatage"] = r.horodatage;
  j["serveur_actif"] = r.serveur_actif;
  j["port"] = r.port;
  j["url_locale"] = r.url_locale;
  j["verifications"] = ojson::array();
  for (const auto& ligne : r.verifications) j["verifications"].push_back(to_ojson(ligne));
  j["log_path"] = r.log_path;
  j["log_dernieres_lignes"] = r.log_dernieres_lignes;
  j["erreurs"] = r.erreurs;
  j["avertissements"] = r.avertissements;
  return compact(j);
}

}  // namespace molavestra
