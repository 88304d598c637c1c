/*
 * Builds a workstation's answers from two inputs: a WorkstationRole, whose settings may be
 * unreadable (an error instead of a value), and a MainPcCheck, which gives the stage that failed
 * with its message and detail. workstation_state fills the splash-page state, workstation_report
 * turns the check into one verification line per stage, and poste is the console command. kStages
 * fixes the report order: every stage before the failed one counts as passed, and the ones after
 * it as unchecked. poste applies any join or leave to disk first, then reads the role again and
 * reports that fresh state.
 */
#include "commands/workstation_commands.h"

#include "diagnostic/network_identity.h"
#include "network/network_settings.h"
#include "storage/settings_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>

namespace molavestra {

namespace {

using json = nlohmann::ordered_json;

// Appended to every argument error of poste.
constexpr const char* kUsage = "Usage : molavestra-ctl poste [rejoindre <adresse> <empreinte> | quitter]";

// An empty result with the failure text, which the caller prints on standard error.
CtlOutput failed(std::string message) { return {.result = {}, .failure = std::move(message)}; }

// The stages in the order they are checked.
constexpr std::array kStages = {MainPcStage::name_not_found, MainPcStage::unreachable, MainPcStage::certificate_refused,
                                MainPcStage::application_silent};

// Text for a stage that passed. Without readable settings the wording drops the host and port.
// application_silent only passes when the check reached ready, and then reads "repond".
std::string stage_value(MainPcStage stage, const WorkstationSettings* settings) {
  switch (stage) {
    case MainPcStage::name_not_found: return settings ? settings->host + " trouve" : "trouve";
    case MainPcStage::unreachable: return settings ? "repond sur le port " + std::to_string(settings->port) : "repond";
    case MainPcStage::certificate_refused: return "certificat du cabinet (empreinte verifiee)";
    case MainPcStage::application_silent:
    case MainPcStage::ready: break;
  }
  return "repond";
}

// ordered_json keeps insertion order, so the keys come out as written. Address and fingerprint are
// JSON null when the settings are unreadable, and detail appears only when non-empty.
json state_json(const WorkstationRole& role, const MainPcCheck& check) {
  json j;
  j["poste"] = true;
  j["adresse"] = role.settings ? json(role.settings->address()) : json();
  j["empreinte"] = role.settings ? json(role.settings->fingerprint) : json();
  j["pc_principal_pret"] = check.stage == MainPcStage::ready;
  j["probleme"] = check.message;
  if (!check.detail.empty()) j["detail"] = check.detail;
  return j;
}

std::string state_text(const WorkstationRole& role, const MainPcCheck& check) {
  // Unreadable settings leave nothing to show but the check's message.
  if (!role.settings) return "Ce PC est un poste de travail, mais ses reglages sont illisibles : " + check.message;
  std::string text = "Ce PC est un poste de travail du cabinet.\n";
  text += "PC principal : " + role.settings->address() + "\n";
  text += "Empreinte du certificat racine : " + role.settings->fingerprint + "\n";
  text += check.stage == MainPcStage::ready ? std::string("Etat : l'application du PC principal repond.")
                                            : "Etat : " + check.message;
  return text;
}

}  // namespace

EtatInitialisation workstation_state(const WorkstationRole& role, const MainPcCheck& check) {
  EtatInitialisation state;
  // frankenphp_actif here means the main PC's application answers, not a local server.
  state.frankenphp_actif = check.stage == MainPcStage::ready;
  state.hostname = lire_nom_machine();
  state.ip_locale = trouver_ip_locale();
  // With unreadable settings, port and URL keep EtatInitialisation's defaults.
  if (role.settings) {
    state.port = role.settings->port;
    state.url_locale = role.settings->address();
  }
  return state;
}

RapportDiagnostic workstation_report(const WorkstationRole& role, const MainPcCheck& check) {
  RapportDiagnostic report;
  report.horodatage = local_timestamp();
  report.serveur_actif = check.stage == MainPcStage::ready;
  // Null when the settings could not be read, so stage_value and the first line fall back to
  // shorter texts.
  const WorkstationSettings* settings = role.settings ? &*role.settings : nullptr;
  if (settings) {
    report.port = settings->port;
    report.url_locale = settings->address();
  }
  report.verifications.push_back(Verification{
      .libelle = "Poste de travail",
      .ok = settings != nullptr,
      .valeur = settings ? "application du PC principal " + settings->address() : "reglages illisibles",
      .detail = std::optional<std::string>(
          "Ce PC n'a ni base ni serveur : il montre l'application du PC principal (molavestra-ctl poste).")});
  bool failed_before = false;
  // For example, with check.stage == unreachable: name_not_found is ok with "<host> trouve",
  // unreachable fails with the check's message, and the last two read "non verifie". ready matches
  // no stage, so all four pass.
  for (MainPcStage stage : kStages) {
    Verification line{.libelle = std::string(stage_label(stage)), .ok = false, .valeur = {}, .detail = std::nullopt};
    if (failed_before) {
      line.valeur = "non verifie";
    } else if (stage == check.stage) {
      line.valeur = check.message;
      if (!check.detail.empty()) line.detail = check.detail;
      failed_before = true;
    } else {
      line.ok = true;
      line.valeur = stage_value(stage, settings);
    }
    report.verifications.push_back(std::move(line));
  }
  // A check that reached ready adds no error.
  if (check.stage != MainPcStage::ready) report.erreurs.push_back(check.message);
  return report;
}

CtlOutput poste(const CommandServices& services, const CommandInput& input) {
  const InstallLayout& layout = services.supervisor.layout();
  const std::span<const std::string> words = input.words;
  if (!words.empty()) {
    if (words[0] == "rejoindre") {
      // Needs at least an address word and one fingerprint word.
      if (words.size() < 3) return failed("Adresse et empreinte attendues.\n" + std::string(kUsage));
      auto settings = parse_main_pc_address(words[1]);
      if (!settings) return failed(settings.error());
      // The fingerprint as read aloud: in groups, quoted or not.
      std::string typed;
      // Words are joined with single spaces, so {"AB", "CD"} gives "AB CD". A quoted group reaches
      // this point as one word and is joined the same way.
      for (const std::string& word : words.subspan(2)) typed += (typed.empty() ? "" : " ") + word;
      auto fingerprint = parse_fingerprint(typed);
      if (!fingerprint) return failed(fingerprint.error());
      settings->fingerprint = *fingerprint;
      // Nothing is written unless both the address and the fingerprint parsed.
      if (auto written = write_workstation_settings(layout, *settings); !written) return failed(written.error());
    } else if (words[0] == "quitter" && words.size() == 1) {
      // The settings are removed first; if removing the root file then fails, the settings are
      // already gone.
      if (auto removed = remove_workstation_settings(layout); !removed) return failed(removed.error());
      // The practice's root goes with the settings: nothing of that main PC stays trusted.
      if (auto removed = remove_root_file(layout, std::string(kKeptRootFile)); !removed) return failed(removed.error());
    } else {
      // For "quitter x" the stray word x is named; for any other first word, that word itself is
      // named.
      return failed("Argument inattendu : " + words[words[0] == "quitter" ? 1 : 0] + "\n" + kUsage);
    }
  }
  // Read after any change, so the answer shows the state just written or removed.
  auto role = workstation_role(layout);
  if (!role) {
    if (input.as_person_text)
      return {.result = "Ce PC n'est pas un poste de travail : il fonctionne seul.", .failure = {}};
    return {.result = R"({"poste":false})", .failure = {}};
  }
  const MainPcCheck check = check_main_pc(*role, workstation_services(layout));
  CtlOutput out;
  // The replace handler swaps invalid UTF-8 for a replacement character instead of letting dump
  // throw.
  out.result = input.as_person_text ? state_text(*role, check)
                                    : state_json(*role, check).dump(-1, ' ', false, json::error_handler_t::replace);
  // Only an unreadable file fails the command; the main PC being off is a state.
  if (!role->settings) out.failure = role->settings.error();
  return out;
}

}  // namespace molavestra
