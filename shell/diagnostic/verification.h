#pragma once
// The diagnostic report and its check lines, with their JSON form (keys in a fixed
// order, written compactly).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

struct Verification {
  std::string libelle;
  bool ok = false;
  std::string valeur;
  std::optional<std::string> detail;

  bool operator==(const Verification&) const = default;
};

struct RapportDiagnostic {
  std::string horodatage;
  bool serveur_actif = false;
  std::uint16_t port = 0;
  std::string url_locale;
  std::vector<Verification> verifications;
  std::string log_path;
  std::vector<std::string> log_dernieres_lignes;
  std::vector<std::string> erreurs;
  std::vector<std::string> avertissements;
};

// Texts that are not valid UTF-8 (odd bytes in a path) come out with U+FFFD.
std::string report_to_json(const RapportDiagnostic& report);

// The report back from its JSON text; absent when the text is not such a report.
std::optional<RapportDiagnostic> report_from_json(std::string_view json);

}  // namespace molavestra
