/*
 * Builds what the main PC shares on the practice network and reports on it. main_pc_identity turns
 * the settings, machine name and local IP into an address, a port and a list of names.
 * main_pc_server_environment passes that identity to the server as environment variables once the
 * storage folder exists. root_fingerprint reads the root certificate that the server writes under
 * network_storage_dir. main_pc_status combines the identity and the fingerprint with one HTTPS
 * probe, and checks the served chain against that root before it believes any answer.
 */
#include "network/main_pc.h"

#include "diagnostic/network_identity.h"
#include "network/server_trust.h"
#include "platform/certificate_chain.h"
#include "platform/open_folder.h"
#include "platform/utf8_path.h"
#include "storage/settings_file.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

// Upper bound on a certificate file read here (64 KiB); read_small_file asks for one byte more so
// that an oversize file can be told apart from one of exactly this size.
constexpr std::size_t kCertificateLimit = 64 * 1024;

// Two uppercase hex digits per byte, high nibble first, e.g. byte 0xA7 gives "A7"; 32 bytes always
// give 64 characters.
std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

// Reads through an OpenFolder on the parent folder and refuses anything whose kind is not a plain
// file. Reading kCertificateLimit + 1 bytes means a result longer than the limit proves the file
// is too big, e.g. 65537 bytes read gives "fichier trop grand".
std::expected<std::string, std::string> read_small_file(const fs::path& path) {
  auto folder = OpenFolder::open(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  const std::string name = utf8_from_path(path.filename());
  auto kind = folder->kind(name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != OpenFolder::Kind::file) return std::unexpected(std::string("pas de fichier"));
  auto bytes = folder->read_file(name, kCertificateLimit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kCertificateLimit) return std::unexpected(std::string("fichier trop grand"));
  return *bytes;
}

}  // namespace

MainPcIdentity main_pc_identity(const MainPcSettings& settings, std::string_view host_name, std::string_view local_ip) {
  MainPcIdentity identity;
  identity.listen_address = settings.address ? *settings.address : std::string(local_ip);
  identity.port = settings.port;
  std::string host;
  for (char c : host_name) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const std::string& name : {host, host + ".local", identity.listen_address}) {
    if (std::ranges::find(identity.names, name) == identity.names.end()) identity.names.push_back(name);
  }
  identity.url = "https://" + host + ":" + std::to_string(identity.port) + "/";
  return identity;
}

fs::path network_storage_dir(const InstallLayout& layout) { return layout.program_data_root() / "reseau"; }

fs::path root_certificate_path(const InstallLayout& layout) {
  return network_storage_dir(layout) / "pki" / "authorities" / "local" / "root.crt";
}

EnvironmentList network_server_environment(const MainPcIdentity& identity, const fs::path& storage) {
  std::string names;
  for (const std::string& name : identity.names) names += (names.empty() ? "" : " ") + name;
  return {
      {kNetworkAddressVariable, identity.listen_address},
      {kNetworkPortVariable, std::to_string(identity.port)},
      {kNetworkNamesVariable, names},
      {kNetworkStorageVariable, utf8_from_path(storage)},
  };
}

// Any role other than an active main PC (standalone, workstation, inactive main PC) gives an empty
// list, so the server starts with no network variables. A role that cannot be read gives its
// error.
std::expected<EnvironmentList, std::string> main_pc_server_environment(const InstallLayout& layout) {
  auto role = read_network_role(layout);
  if (!role) return std::unexpected(role.error());
  const auto* settings = std::get_if<MainPcSettings>(&*role);
  if (!settings) return EnvironmentList{};
  const MainPcIdentity identity = main_pc_identity(*settings, lire_nom_machine(), trouver_ip_locale());
  // A listen address equal to kDefaultLocalIp is refused; the message treats it as no default
  // route and names the --adresse option.
  if (identity.listen_address == kDefaultLocalIp) {
    return std::unexpected(
        std::string("Reseau du cabinet : aucune adresse de ce PC sur le reseau du cabinet (pas de route par defaut). "
                    "Brancher le reseau ou choisir l'adresse : molavestra-ctl reseau activer --adresse <IP>."));
  }
  // If the path cannot be made absolute, the relative one is kept rather than failing, and folder
  // creation decides whether the start can go on.
  std::error_code ec;
  fs::path storage = fs::absolute(network_storage_dir(layout), ec);
  if (ec) storage = network_storage_dir(layout);
  fs::create_directories(storage, ec);
  if (ec) {
    return std::unexpected("Reseau du cabinet : dossier " + utf8_from_path(storage) +
                           " impossible a creer : " + ec.message());
  }
  return network_server_environment(identity, storage);
}

// The existence check comes first so that a root not made yet gets its own message. An error from
// exists also lands there. The SHA-256 is taken over the DER bytes, not the PEM text, then
// grouped: 64 hex digits become 16 groups of 4.
std::expected<std::string, std::string> root_fingerprint(const InstallLayout& layout) {
  const fs::path path = root_certificate_path(layout);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return std::unexpected(std::string(
        "certificat racine pas encore cree : il l'est au premier demarrage du serveur avec le reseau actif"));
  }
  auto pem = read_small_file(path);
  if (!pem) return std::unexpected("certificat racine illisible (" + utf8_from_path(path) + ") : " + pem.error());
  auto der = der_from_pem(*pem);
  if (!der) return std::unexpected("certificat racine illisible (" + utf8_from_path(path) + ") : " + der.error());
  return group_fingerprint(hex_of(sha256_of(*der)));
}

// The fingerprint is filled even when the network side is off, so IT can still read it. The probe
// runs only when settings.active is set.
MainPcStatus main_pc_status(const InstallLayout& layout, const MainPcSettings& settings, std::string_view host_name,
                            std::string_view local_ip,
                            const std::function<HttpsProbeAnswer(const HttpsRequest&)>& probe) {
  MainPcStatus status;
  status.settings = settings;
  status.identity = main_pc_identity(settings, host_name, local_ip);
  status.fingerprint = root_fingerprint(layout);
  if (!settings.active) {
    status.answer_text = "reseau du cabinet desactive";
    return status;
  }
  // A 3-second limit keeps a silent address from blocking the report; max_body 0 because only the
  // stage, status and chain are used.
  const HttpsProbeAnswer answer = probe(HttpsRequest{.host = status.identity.listen_address,
                                                     .port = status.identity.port,
                                                     .path = "/",
                                                     .timeout = std::chrono::milliseconds(3000),
                                                     .max_body = 0});
  const std::string where = status.identity.listen_address + ":" + std::to_string(status.identity.port);
  // name_not_found, no_answer and tls_failed stop here. no_http_answer and answered go on to the
  // certificate check, because a TLS session already gives a chain to judge.
  switch (answer.stage) {
    case HttpsProbeStage::name_not_found:
    case HttpsProbeStage::no_answer:
      status.answer_text = "rien ne repond sur " + where + " (serveur arrete ?)";
      return status;
    case HttpsProbeStage::tls_failed:
      status.answer_text = where + " repond, mais pas en TLS : " + answer.system_message;
      return status;
    case HttpsProbeStage::no_http_answer:
    case HttpsProbeStage::answered: break;
  }
  if (!status.fingerprint) {
    status.answer_text = where + " repond en TLS ; certificat racine introuvable pour le verifier";
    return status;
  }
  // The root is read again to get its DER for the trust decision, since the fingerprint kept in
  // status is only the grouped text.
  auto pem = read_small_file(root_certificate_path(layout));
  auto der = pem ? der_from_pem(*pem) : std::unexpected(pem.error());
  if (!der) {
    status.answer_text = where + " repond en TLS ; certificat racine illisible";
    return status;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The chain is checked against the practice root for the listen address before the HTTP stage
  // counts, so an answer signed by another authority is never reported as the practice's
  // application.
  if (auto trusted = decide_server_trust(answer.chain, *der, status.identity.listen_address, now); !trusted) {
    status.answer_text =
        where + " repond en TLS avec un certificat qui n'est pas celui du cabinet : " + trusted.error();
    return status;
  }
  if (answer.stage != HttpsProbeStage::answered) {
    status.answer_text = where + " repond en TLS avec le certificat du cabinet, mais l'application ne repond pas";
    return status;
  }
  // answers is set only on this path: the probe answered in HTTP and the chain passed
  // decide_server_trust.
  status.answers = true;
  status.answer_text =
      where + " repond en TLS avec le certificat du cabinet (HTTP " + std::to_string(answer.status) + ")";
  return status;
}

}  // namespace molavestra
