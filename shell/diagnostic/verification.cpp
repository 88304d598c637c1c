/*
 * Converts a diagnostic report to and from JSON text. Writing uses an ordered JSON object, so the
 * keys come out in the order they are set. Reading accepts only a complete report and returns
 * nothing on any parse or shape error.
 */
#include "diagnostic/verification.h"

#include <nlohmann/json.hpp>

namespace molavestra {
namespace {

using ojson = nlohmann::ordered_json;

ojson to_ojson(const Verification& line) {
  ojson j;
  j["libelle"] = line.libelle;
  j["ok"] = line.ok;
  j["valeur"] = line.valeur;
  // An absent detail is written as an explicit null rather than left out, because report_from_json
  // requires the "detail" key on every line.
  j["detail"] = line.detail ? ojson(*line.detail) : ojson(nullptr);
  return j;
}

// Indent -1 writes everything on one line, and the replace handler keeps dump from throwing on
// invalid UTF-8.
std::string compact(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::string report_to_json(const RapportDiagnostic& r) {
  ojson j;
  j["horodatage"] = r.horodatage;
  j["serveur_actif"] = r.serveur_actif;
  j["port"] = r.port;
  j["url_locale"] = r.url_locale;
  j["verifications"] = ojson::array();
  for (const auto& line : r.verifications) j["verifications"].push_back(to_ojson(line));
  j["log_path"] = r.log_path;
  j["log_dernieres_lignes"] = r.log_dernieres_lignes;
  j["erreurs"] = r.erreurs;
  j["avertissements"] = r.avertissements;
  return compact(j);
}

std::optional<RapportDiagnostic> report_from_json(std::string_view json) {
  // With exceptions disabled, malformed text gives a discarded value instead of throwing.
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    RapportDiagnostic r;
    r.horodatage = j.at("horodatage").get<std::string>();
    r.serveur_actif = j.at("serveur_actif").get<bool>();
    r.port = j.at("port").get<std::uint16_t>();
    r.url_locale = j.at("url_locale").get<std::string>();
    for (const auto& v : j.at("verifications")) {
      Verification line{v.at("libelle").get<std::string>(), v.at("ok").get<bool>(), v.at("valeur").get<std::string>(),
                        std::nullopt};
      if (!v.at("detail").is_null()) line.detail = v.at("detail").get<std::string>();
      r.verifications.push_back(std::move(line));
    }
    r.log_path = j.at("log_path").get<std::string>();
    r.log_dernieres_lignes = j.at("log_dernieres_lignes").get<std::vector<std::string>>();
    r.erreurs = j.at("erreurs").get<std::vector<std::string>>();
    r.avertissements = j.at("avertissements").get<std::vector<std::string>>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace molavestra
