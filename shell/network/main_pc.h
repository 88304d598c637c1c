#pragma once
// What the main PC shares on the practice network and how IT reads it: the address
// the server listens on, the names the practice uses for this PC, the folder where the
// server keeps the practice's certificate authority, and the fingerprint of its root.

#include "network/network_settings.h"
#include "platform/https_probe.h"
#include "server/install_layout.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molavestra {

// The environment variables that tell the server about the network side.
inline constexpr const char* kNetworkAddressVariable = "MOLAVESTRA_NETWORK_ADDRESS";
inline constexpr const char* kNetworkPortVariable = "MOLAVESTRA_NETWORK_PORT";
inline constexpr const char* kNetworkNamesVariable = "MOLAVESTRA_NETWORK_NAMES";
inline constexpr const char* kNetworkStorageVariable = "MOLAVESTRA_NETWORK_STORAGE_DIR";

struct MainPcIdentity {
  std::string listen_address;  // IPv4
  std::uint16_t port = kDefaultNetworkPort;
  std::vector<std::string> names;  // machine name, its ".local" form, the address; no repeats
  std::string url;                 // "https://<machine name>:<port>/", what IT types on a workstation
};

// `host_name` and `local_ip` as the network identity finds them; the settings' own
// address wins over `local_ip`.
MainPcIdentity main_pc_identity(const MainPcSettings& settings, std::string_view host_name, std::string_view local_ip);

// Where the server keeps its certificate authority: "<root>/reseau".
std::filesystem::path network_storage_dir(const InstallLayout& layout);
// The practice's root certificate (PEM) inside it, once the server has made it.
std::filesystem::path root_certificate_path(const InstallLayout& layout);

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;
// The variables for the server, names space-separated.
EnvironmentList network_server_environment(const MainPcIdentity& identity, const std::filesystem::path& storage);

// The environment a server start adds when this PC is the main PC: nothing when the
// main PC side is off; the French reason when its settings cannot be read (the server
// then starts for this PC alone). Makes the storage folder.
std::expected<EnvironmentList, std::string> main_pc_server_environment(const InstallLayout& layout);

// The root's SHA-256, grouped for reading aloud; a French message when there is no
// root yet (the server has not run with the network side) or it cannot be read.
std::expected<std::string, std::string> root_fingerprint(const InstallLayout& layout);

struct MainPcStatus {
  MainPcSettings settings;
  MainPcIdentity identity;
  std::expected<std::string, std::string> fingerprint = std::unexpected(std::string());
  bool answers = false;     // over TLS, with a certificate of the practice's root
  std::string answer_text;  // French: what was seen
};

// The state IT reads. The network side is probed on its address and port only when on.
MainPcStatus main_pc_status(const InstallLayout& layout, const MainPcSettings& settings, std::string_view host_name,
                            std::string_view local_ip,
                            const std::function<HttpsProbeAnswer(const HttpsRequest&)>& probe = https_probe);

}  // namespace molavestra
