/*
 * Implements the ctl command `reseau`, which first writes the main PC settings when given activer
 * or desactiver and then always reports the current status. It also provides the practice-network
 * lines of the diagnostic report. Both paths read the settings through read_main_pc_settings and
 * build a MainPcStatus from them with the machine name and local address. That status is then
 * rendered as JSON, as text for a person, or as Verification lines. diagnostic_complet here
 * appends those lines to the base report and copies each failing line into the warnings.
 */
#include "commands/network_commands.h"

#include "commands/system_diagnostic.h"
#include "diagnostic/network_identity.h"
#include "network/network_settings.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>

namespace molavestra {
namespace {

using json = nlohmann::ordered_json;

// Failure with an empty result, so ctl prints only the message and exits 1.
CtlOutput failed(std::string message) { return {.result = {}, .failure = std::move(message)}; }

constexpr const char* kUsage =
    "Usage : molavestra-ctl reseau [activer [--port <port>] [--adresse <IPv4>] | desactiver]";

// "activer" with its options: what is not given takes its default.
std::expected<MainPcSettings, std::string> activation(std::span<const std::string> options) {
  MainPcSettings settings;
  settings.active = true;
  bool port_given = false;
  bool address_given = false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    const bool is_port = option == "--port";
    // Options come in pairs, and each of --port and --adresse may appear once. Example:
    // {"--port","5443"} gives port 5443 with the default address. {"--port"} alone fails because
    // i+1 equals the size. {"--port","1","--port","2"} fails at the second --port because
    // port_given is set.
    if ((!is_port && option != "--adresse") || i + 1 == options.size() || (is_port ? port_given : address_given)) {
      return std::unexpected("Argument inattendu : " + option + "\n" + kUsage);
    }
    // The pre-increment consumes the value, so the next loop turn reads the next option.
    const std::string& value = options[++i];
    if (is_port) {
      auto port = parse_network_port(value);
      if (!port) return std::unexpected(port.error());
      settings.port = *port;
      port_given = true;
    } else {
      auto address = parse_listen_address(value);
      if (!address) return std::unexpected(address.error());
      settings.address = *address;
      address_given = true;
    }
  }
  return settings;
}

json status_json(const MainPcStatus& status) {
  json j;
  j["actif"] = status.settings.active;
  j["url"] = status.identity.url;
  j["adresse"] = status.identity.listen_address;
  j["port"] = status.identity.port;
  j["noms"] = status.identity.names;
  // empreinte is null when there is no fingerprint, and only in that case is the key
  // empreinte_probleme added with the reason.
  j["empreinte"] = status.fingerprint ? json(*status.fingerprint) : json();
  if (!status.fingerprint) j["empreinte_probleme"] = status.fingerprint.error();
  j["repond"] = status.answers;
  j["reponse"] = status.answer_text;
  return j;
}

}  // namespace

std::vector<Verification> main_pc_report_lines(const InstallLayout& layout) {
  auto settings = read_main_pc_settings(layout);
  // Unreadable settings become one failing line instead of an error. No settings file (an empty
  // optional) or settings turned off give no lines.
  if (!settings) return {Verification{"Reseau du cabinet", false, "reglages illisibles", settings.error()}};
  if (!*settings || !(*settings)->active) return {};
  const MainPcStatus status = main_pc_status(layout, **settings, lire_nom_machine(), trouver_ip_locale());
  std::vector<Verification> lines;
  lines.push_back(
      {"Reseau du cabinet : adresse des postes", true, status.identity.url,
       "a taper sur chaque poste : molavestra-ctl poste rejoindre " + status.identity.url + " <empreinte>"});
  if (status.fingerprint) {
    lines.push_back({"Reseau du cabinet : empreinte du certificat racine", true, *status.fingerprint, std::nullopt});
  } else {
    lines.push_back(
        {"Reseau du cabinet : empreinte du certificat racine", false, "aucune", status.fingerprint.error()});
  }
  lines.push_back({"Reseau du cabinet : reponse", status.answers, status.answers ? "oui" : "non", status.answer_text});
  return lines;
}

RapportDiagnostic diagnostic_complet(const ServerSupervisor& supervisor) {
  RapportDiagnostic report = build_report(system_diagnostic_sources(supervisor));
  for (Verification& line : main_pc_report_lines(supervisor.layout())) {
    // The warning text uses detail when present, otherwise the value.
    if (!line.ok) report.avertissements.push_back(line.libelle + " : " + line.detail.value_or(line.valeur));
    report.verifications.push_back(std::move(line));
  }
  return report;
}

std::string main_pc_status_text(const MainPcStatus& status) {
  std::string text;
  text += std::string("Reseau du cabinet : ") + (status.settings.active ? "actif" : "desactive") + "\n";
  text += "Adresse a taper sur les postes : " + status.identity.url + "\n";
  text += "Empreinte du certificat racine : " +
          (status.fingerprint ? *status.fingerprint : "aucune (" + status.fingerprint.error() + ")") + "\n";
  std::string names;
  // Joins the names with ", " and adds no separator before the first one.
  for (const std::string& name : status.identity.names) names += (names.empty() ? "" : ", ") + name;
  text += "Ecoute : " + status.identity.listen_address + ":" + std::to_string(status.identity.port) +
          " (noms : " + names + ")\n";
  text += std::string("Reponse du reseau : ") + (status.answers ? "oui" : "non") + " - " + status.answer_text + "\n";
  // The join command is printed only when both are present, since without a fingerprint it could
  // not be typed in full.
  if (status.settings.active && status.fingerprint) {
    text += "Sur chaque poste : molavestra-ctl poste rejoindre " + status.identity.url + " \"" + *status.fingerprint +
            "\"\n";
  }
  return text;
}

CtlOutput reseau(const CommandServices& services, const CommandInput& input) {
  const InstallLayout& layout = services.supervisor.layout();
  const std::span<const std::string> words = input.words;
  if (!words.empty()) {
    std::optional<MainPcSettings> chosen;
    if (words[0] == "activer") {
      auto settings = activation(words.subspan(1));
      if (!settings) return failed(settings.error());
      chosen = *settings;
    } else if (words[0] == "desactiver" && words.size() == 1) {
      auto current = read_main_pc_settings(layout);
      // An unreadable file is replaced: turning the network side off must always be possible.
      chosen = current && *current ? **current : MainPcSettings{};
      chosen->active = false;
    } else {
      // Names the offending word: for "desactiver x" it names x, and otherwise the first word.
      return failed("Argument inattendu : " + words[words[0] == "desactiver" ? 1 : 0] + "\n" + kUsage);
    }
    if (auto written = write_main_pc_settings(layout, *chosen); !written) return failed(written.error());
    // The hint is printed only when there is a channel to standard error and the server process is
    // running.
    if (input.say && services.supervisor.is_process_running()) {
      input.say("Le serveur prend ce choix a son prochain demarrage : molavestra-ctl redemarrer_serveur");
    }
  }
  // Settings are read back after any write, so the output shows what is stored; no file at all
  // gives the defaults through value_or.
  auto settings = read_main_pc_settings(layout);
  if (!settings) return failed(settings.error());
  const MainPcStatus status =
      main_pc_status(layout, settings->value_or(MainPcSettings{}), lire_nom_machine(), trouver_ip_locale());
  if (input.as_person_text) {
    std::string text = main_pc_status_text(status);
    // main_pc_status_text always ends with a line break, so pop_back removes only that break.
    text.pop_back();  // ctl ends the result with its own line break
    return {.result = text, .failure = {}};
  }
  return {.result = status_json(status).dump(-1, ' ', false, json::error_handler_t::replace), .failure = {}};
}

}  // namespace molavestra
