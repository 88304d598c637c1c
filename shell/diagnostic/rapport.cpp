#include "diagnostic/rapport.h"

#include "diagnostic/log_tail.h"
#include "diagnostic/presence.h"
#include "platform/local_time.h"

#include <chrono>
#include <utility>

namespace molavestra {
namespace {

// The program's name in the texts shown to the user.
constexpr const char* kProgramme = "frankenphp";

struct Collecte {
  RapportDiagnostic& rapport;

  void ajouter(Presence presence) {
    rapport.verifications.push_back(std::move(presence.ligne));
    if (presence.erreur) rapport.erreurs.push_back(std::move(*presence.erreur));
  }
  // A line whose texts the check gives itself; `detail` only when it failed.
  void ajouter(std::string libelle, bool ok, std::string valeur, const char* detail_echec) {
    Verification ligne{std::move(libelle), ok, std::move(valeur), std::nullopt};
    if (!ok && detail_echec != nullptr) ligne.detail = detail_echec;
    rapport.verifications.push_back(std::move(ligne));
  }
};

}  // namespace

std::string horodatage_local() {
  return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
}

RapportDiagnostic construire_rapport(const SourcesDiagnostic& sources) {
  RapportDiagnostic rapport;
  Collecte c{rapport};
  const auto sonde_ecriture = [&](const std::filesystem::path& dossier) {
    return sources.write_probe ? sources.write_probe(dossier) : tester_ecriture(dossier);
  };

  // 1. The bin folder, then what the server needs in it and beside it.
  const auto bin = sources.bin_dir();
  if (!bin) {
    c.ajouter("Repertoire bin/", false, "INTROUVABLE",
              "FrankenPHP ne peut pas etre demarre. Reinstallez l'application.");
    rapport.erreurs.emplace_back(
        "Le repertoire bin/ contenant FrankenPHP est introuvable. L'installation est incomplete ou corrompue.");
  } else {
    c.ajouter("Repertoire bin/", true, chemin_texte(*bin), nullptr);
    c.ajouter(verifier_presence(kProgramme, *bin / kProgramme, true));
    c.ajouter(verifier_presence("Caddyfile", *bin / "Caddyfile", true));
    c.ajouter(verifier_presence("php.ini", *bin / "php.ini", true));
    if (const auto racine = sources.install_root(*bin)) {
      c.ajouter(verifier_presence("Repertoire htdocs/", *racine / "htdocs", true));
      auto login = verifier_presence("htdocs/login.php", *racine / "htdocs" / "login.php", false);
      if (!login.ligne.ok) rapport.avertissements.emplace_back("login.php absent du dossier htdocs : l'app risque d'afficher une 404.");
      c.ajouter(std::move(login));
    }
  }

  // 11. The data folder must take the database.
  const auto donnees = sources.data_dir();
  const bool donnees_ok = sonde_ecriture(donnees);
  c.ajouter("Dossier de donnees writable (ProgramData)", donnees_ok, chemin_texte(donnees),
            "Impossible d'ecrire dans ce dossier. Verifiez les droits.");
  if (!donnees_ok) {
    rapport.erreurs.push_back("Impossible d'ecrire dans " + chemin_texte(donnees) +
                              " : la base de donnees ne pourra pas etre sauvegardee.");
  }

  // 12. The working database (missing before the first successful start).
  auto base = verifier_presence("Base SQLite (molavestra.db)", sources.database_path(), false);
  if (!base.ligne.ok) {
    rapport.avertissements.emplace_back(
        "La base de donnees n'existe pas encore. Elle sera creee au premier demarrage reussi du serveur.");
  }
  c.ajouter(std::move(base));

  // 13. The server writes its log here; it will not start otherwise.
  const auto logs = sources.logs_dir();
  const bool logs_ok = sonde_ecriture(logs);
  c.ajouter("Dossier logs writable", logs_ok, chemin_texte(logs),
            "FrankenPHP crashera au demarrage s'il ne peut pas ecrire ici.");
  if (!logs_ok) {
    rapport.erreurs.push_back("Impossible d'ecrire dans le dossier de logs " + chemin_texte(logs) +
                              ". FrankenPHP ne pourra pas demarrer.");
  }

  // 14. One port probe for the whole report.
  const bool ecoute = sources.port_ready();
  c.ajouter("Serveur en ecoute sur 127.0.0.1:5051", ecoute, ecoute ? "OK" : "AUCUNE REPONSE",
            "FrankenPHP n'est pas joignable. Causes probables ci-dessus.");

  // 15. The process listing, read against the probe.
  const bool actif = sources.process_running();
  const std::string libelle_process = std::string("Process ") + kProgramme;
  if (actif && !ecoute) {
    c.ajouter(libelle_process, false, "EN COURS MAIS NE REPOND PAS",
              "Un process frankenphp tourne mais n'a pas bind le port. Ancien process zombie : "
              "redemarrer l'application devrait le tuer.");
    rapport.erreurs.emplace_back(
        "frankenphp zombie detecte : un ancien process bloque le port 5051. Cliquez sur 'Redemarrer le "
        "serveur' ou relancez l'application.");
  } else {
    const std::string valeur =
        std::string("process=") + (actif ? "actif" : "absent") + " / port=" + (ecoute ? "ecoute" : "muet");
    c.ajouter(libelle_process, actif == ecoute, valeur, nullptr);
  }

  rapport.log_path = chemin_texte(logs / "frankenphp.log");
  rapport.log_dernieres_lignes = lire_fin_log(logs / "frankenphp.log");
  rapport.horodatage = sources.horodatage ? sources.horodatage() : horodatage_local();
  rapport.serveur_actif = ecoute;
  rapport.port = 5051;
  rapport.url_locale = "http://127.0.0.1:5051/";
  return rapport;
}

}  // namespace molavestra
