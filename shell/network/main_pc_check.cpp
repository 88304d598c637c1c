/*
 * Checks, step by step, that a workstation reaches the practice's main PC, and turns the first
 * failure into a French message with a stage. check_main_pc first gets the practice root through
 * practice_root: a kept PEM if its SHA-256 matches the pin, or else one fetched from
 * kRootCertificatePath, checked and handed to keep_root. It then probes "/" and judges the chain
 * against that root before it reads any HTTP result. MainPcServices carries the probe, root
 * storage and clock, so the whole flow can run on injected functions. workstation_role,
 * decide_main_pc_page and kept_practice_root give the same pin-based trust to the rest of the
 * workstation.
 */
#include "network/main_pc_check.h"

#include "network/server_trust.h"
#include "storage/settings_file.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace molavestra {

namespace {

// Host and port as shown in messages, e.g. "accueil.local (port 5443)".
std::string where(const MainPcTarget& target) { return target.host + " (port " + std::to_string(target.port) + ")"; }

// Every failure carries http_status 0; only the 5xx path in check_main_pc sets a status
// afterwards.
MainPcCheck failed(MainPcStage stage, std::string message, std::string detail = {}) {
  return MainPcCheck{.stage = stage, .message = std::move(message), .detail = std::move(detail), .http_status = 0};
}

// A probe that did not reach an HTTP answer, told the user's way.
MainPcCheck probe_failure(const MainPcTarget& target, const HttpsProbeAnswer& answer) {
  // Maps each probe stage to a user stage. no_http_answer and answered both become
  // application_silent, which is also how check_main_pc reports a 5xx answer.
  switch (answer.stage) {
    case HttpsProbeStage::name_not_found:
      return failed(MainPcStage::name_not_found,
                    "Nom introuvable : " + target.host +
                        " n'est pas connu sur le reseau. Verifiez que ce PC est branche au reseau du cabinet et que "
                        "l'adresse saisie est la bonne (molavestra-ctl poste).",
                    answer.system_message);
    case HttpsProbeStage::no_answer:
      return failed(MainPcStage::unreachable,
                    std::string(kMainPcUnreachableText) + " : " + where(target) +
                        " ne repond pas. Verifiez que le PC principal est allume et que MolavestraViza y est lance, "
                        "puis reessayez.",
                    answer.system_message);
    case HttpsProbeStage::tls_failed:
      return failed(MainPcStage::certificate_refused,
                    "Certificat refuse : " + where(target) +
                        " n'ouvre pas de connexion securisee. Ce n'est peut-etre pas le PC principal du cabinet : "
                        "verifiez l'adresse saisie.",
                    answer.system_message);
    case HttpsProbeStage::no_http_answer:
    case HttpsProbeStage::answered: break;
  }
  return failed(MainPcStage::application_silent,
                "L'application du PC principal ne repond pas. Redemarrez MolavestraViza sur le PC principal, puis "
                "reessayez.",
                answer.system_message);
}

// The kept root when it is the pinned one; else the one the main PC serves, checked
// against the pin and kept.
std::expected<DerBytes, MainPcCheck> practice_root(const MainPcTarget& target, const Fingerprint& pinned,
                                                   const MainPcServices& services) {
  // A missing read_kept_root, an absent file or a kept root whose hash no longer matches the pin
  // all fall through to a fresh fetch, so a changed pin is picked up without clearing the kept
  // file.
  if (services.read_kept_root) {
    if (auto kept = services.read_kept_root()) {
      if (auto root = trusted_root_of(*kept, pinned)) return *root;
    }
  }
  HttpsProbeAnswer answer =
      services.probe(HttpsRequest{.host = target.host, .port = target.port, .path = std::string(kRootCertificatePath)});
  // Failure to reach the main PC at all is reported as a reachability problem, not as a
  // certificate one.
  if (answer.stage != HttpsProbeStage::answered) return std::unexpected(probe_failure(target, answer));
  // Only a 200 body is taken as the root; any other status is handled like a fingerprint mismatch
  // and reported with "HTTP <status>" as detail.
  auto root = answer.status == 200 ? trusted_root_of(answer.body, pinned) : std::nullopt;
  if (!root)
    return std::unexpected(
        failed(MainPcStage::certificate_refused,
               "Certificat refuse : l'autorite presentee par " + where(target) +
                   " n'a pas l'empreinte saisie sur ce PC. Ce n'est peut-etre pas le PC principal du cabinet : ne "
                   "continuez pas, verifiez l'empreinte avec la personne qui s'occupe de l'informatique.",
               "HTTP " + std::to_string(answer.status)));
  // The body is kept only after the pin matched; the keep_root result is not checked, so a failed
  // write only costs a fetch next time.
  if (services.keep_root) services.keep_root(answer.body);
  return *root;
}

}  // namespace

MainPcTarget main_pc_target(const WorkstationSettings& settings) {
  return MainPcTarget{.url = settings.address(), .host = settings.host, .port = settings.port};
}

// Spaces and colons are skipped; any other non-hex character, or a 65th digit, gives none. Each
// digit shifts into its byte, e.g. "AB" makes bytes[0] 0x0A, then 0xAB. Exactly 64 digits fill the
// 32 bytes.
std::optional<Fingerprint> fingerprint_bytes(std::string_view hex) {
  Fingerprint bytes{};
  std::size_t digits = 0;
  for (char c : hex) {
    if (c == ' ' || c == ':') continue;
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digits == 64) return std::nullopt;
    bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] << 4 | value);
    ++digits;
  }
  if (digits != 64) return std::nullopt;
  return bytes;
}

// The PEM is converted to DER and hashed; any conversion failure or hash mismatch gives none.
std::optional<DerBytes> trusted_root_of(std::string_view pem, const Fingerprint& pinned) {
  auto der = der_from_pem(pem);
  if (!der || sha256_of(*der) != pinned) return std::nullopt;
  return *der;
}

MainPcCheck check_main_pc(const MainPcTarget& target, const Fingerprint& pinned, const MainPcServices& services) {
  auto root = practice_root(target, pinned, services);
  if (!root) return root.error();
  // This second probe goes to "/" with default request fields; the root fetch above already
  // settled which authority counts.
  HttpsProbeAnswer answer = services.probe(HttpsRequest{.host = target.host, .port = target.port, .path = "/"});
  if (answer.stage == HttpsProbeStage::name_not_found || answer.stage == HttpsProbeStage::no_answer ||
      answer.stage == HttpsProbeStage::tls_failed)
    return probe_failure(target, answer);
  // The certificate first: nothing of an impostor's answer counts.
  if (auto trusted = decide_server_trust(answer.chain, *root, target.host, services.now()); !trusted)
    return failed(MainPcStage::certificate_refused, trusted.error());
  // Reached only with a trusted chain: no_http_answer now means the application itself is silent.
  if (answer.stage != HttpsProbeStage::answered) return probe_failure(target, answer);
  // 5xx answers are reported as a silent application, using a synthetic no_http_answer to reuse
  // the message, with the real status kept in detail and http_status. Any status below 500, 404
  // included, counts as ready.
  if (answer.status >= 500) {
    HttpsProbeAnswer no_page;
    no_page.stage = HttpsProbeStage::no_http_answer;
    MainPcCheck silent = probe_failure(target, no_page);
    silent.detail = "HTTP " + std::to_string(answer.status);
    silent.http_status = answer.status;
    return silent;
  }
  return MainPcCheck{.stage = MainPcStage::ready, .message = {}, .detail = {}, .http_status = answer.status};
}

// application_silent and ready share one label, the application line of the report.
std::string_view stage_label(MainPcStage stage) {
  switch (stage) {
    case MainPcStage::name_not_found: return "Nom du PC principal";
    case MainPcStage::unreachable: return "PC principal joignable";
    case MainPcStage::certificate_refused: return "Certificat du cabinet";
    case MainPcStage::application_silent:
    case MainPcStage::ready: break;
  }
  return "Application du PC principal";
}

// The lambdas capture layout by reference, so the layout must outlive the returned services. A
// read error and an absent file both count as no kept root.
MainPcServices workstation_services(const InstallLayout& layout) {
  return MainPcServices{
      .probe = https_probe,
      .read_kept_root = [&layout]() -> std::optional<std::string> {
        auto kept = read_root_file(layout, std::string(kKeptRootFile));
        if (!kept || !*kept) return std::nullopt;
        return **kept;
      },
      .keep_root =
          [&layout](std::string_view pem) { (void)replace_root_file(layout, std::string(kKeptRootFile), pem); },
      .now =
          [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
          }};
}

// A stored fingerprint that is not 64 hex digits fails as certificate_refused before any network
// call.
MainPcCheck check_main_pc(const WorkstationSettings& settings, const MainPcServices& services) {
  auto pinned = fingerprint_bytes(settings.fingerprint);
  if (!pinned) return failed(MainPcStage::certificate_refused, "Certificat refuse : empreinte enregistree invalide.");
  return check_main_pc(main_pc_target(settings), *pinned, services);
}

std::optional<WorkstationRole> workstation_role(const InstallLayout& layout) {
  // An account that may not enter the data root at all (not in the practice's group) is not
  // a workstation with damaged settings: its start fails on the data root itself, with the
  // message that names the group.
  std::error_code denied;
  (void)std::filesystem::symlink_status(
      layout.program_data_root() / std::filesystem::path(std::string(kWorkstationSettingsFile)), denied);
  // Only permission_denied is acted on; any other error from symlink_status is ignored and the
  // settings read below decides.
  if (denied == std::errc::permission_denied) return std::nullopt;
  auto settings = read_workstation_settings(layout);
  // An unreadable or invalid poste file still makes this PC a workstation; only an absent file
  // gives none.
  if (!settings) return WorkstationRole{.settings = std::unexpected(settings.error())};
  if (!*settings) return std::nullopt;
  return WorkstationRole{.settings = **settings};
}

// Unreadable settings are reported under the unreachable stage, with the command that rewrites
// them.
MainPcCheck check_main_pc(const WorkstationRole& role, const MainPcServices& services) {
  if (!role.settings)
    return failed(MainPcStage::unreachable,
                  role.settings.error() + " Corrigez-le avec molavestra-ctl poste rejoindre <adresse> <empreinte>.");
  return check_main_pc(*role.settings, services);
}

// The requested host is lowercased before comparison, since parse_main_pc_address stores hosts in
// lower case. Refusal is immediate when no checked root is kept; otherwise decide_server_trust
// decides, given the host as passed in.
std::expected<void, std::string> decide_main_pc_page(const WorkstationSettings& settings,
                                                     const std::optional<DerBytes>& kept_root, std::string_view host,
                                                     std::span<const DerBytes> chain, std::int64_t now) {
  std::string asked(host);
  for (char& c : asked) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (asked != settings.host)
    return std::unexpected("Certificat refuse : " + asked + " n'est pas le PC principal du cabinet (" + settings.host +
                           ").");
  if (!kept_root)
    return std::unexpected(std::string(
        "Certificat refuse : l'autorite du cabinet n'a pas encore ete verifiee sur ce PC. Ouvrez le diagnostic."));
  return decide_server_trust(chain, *kept_root, host, now);
}

// Gives none when the pin is not 64 digits, the kept file cannot be read, is absent, or hashes to
// something other than the pin.
std::optional<DerBytes> kept_practice_root(const InstallLayout& layout, const WorkstationSettings& settings) {
  auto pinned = fingerprint_bytes(settings.fingerprint);
  auto kept = read_root_file(layout, std::string(kKeptRootFile));
  if (!pinned || !kept || !*kept) return std::nullopt;
  return trusted_root_of(**kept, *pinned);
}

}  // namespace molavestra
