#pragma once
// Whether this PC shares the practice's application on the practice network (the main
// PC) or shows the main PC's application (a workstation), and the few values each
// needs. Each is a small settings file of the program-data root, in the same form as
// the backup settings: "reseau.conf" on the main PC, "poste.conf" on a workstation.
// A PC is one or the other, never both: writing one while the other is in force is
// refused.

#include "server/install_layout.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace molavestra {

inline constexpr std::string_view kMainPcSettingsFile = "reseau.conf";
inline constexpr std::string_view kWorkstationSettingsFile = "poste.conf";
inline constexpr std::uint16_t kDefaultNetworkPort = 5443;

struct MainPcSettings {
  bool active = false;
  std::uint16_t port = kDefaultNetworkPort;
  // The IPv4 address to listen on; none: this PC's address on the practice network as
  // the network identity finds it.
  std::optional<std::string> address;
};

struct WorkstationSettings {
  std::string host;  // the main PC's name (or IPv4 address), lower case
  std::uint16_t port = kDefaultNetworkPort;
  // SHA-256 of the main PC's root certificate: 16 groups of 4 upper-case hex digits.
  std::string fingerprint;

  // "https://<host>:<port>/"
  std::string address() const;
};

// Text given by a person or read from a file, checked. Each refusal is a French message.
std::expected<std::uint16_t, std::string> parse_network_port(std::string_view given);
// A dotted IPv4 address of one host (not 0.0.0.0 nor a broadcast), written back in its
// plain form.
std::expected<std::string, std::string> parse_listen_address(std::string_view given);
// "https://<nom>[:<port>][/]": a DNS name, a ".local" name or an IPv4 address; the
// port is 5443 when left out.
std::expected<WorkstationSettings, std::string> parse_main_pc_address(std::string_view given);
// 64 hex digits, with or without spaces or colons, any case.
std::expected<std::string, std::string> parse_fingerprint(std::string_view given);
// 64 hex digits (any case) in 16 groups of 4 upper-case digits separated by spaces.
std::string group_fingerprint(std::string_view hex);

std::expected<MainPcSettings, std::string> parse_main_pc_settings(std::string_view text);
std::string main_pc_settings_text(const MainPcSettings& settings);
std::expected<WorkstationSettings, std::string> parse_workstation_settings(std::string_view text);
std::string workstation_settings_text(const WorkstationSettings& settings);

// The file read and parsed; none when there is no file. A file that cannot be
// understood is a French message naming the file and the line.
std::expected<std::optional<MainPcSettings>, std::string> read_main_pc_settings(const InstallLayout& layout);
std::expected<std::optional<WorkstationSettings>, std::string> read_workstation_settings(const InstallLayout& layout);

// Written whole. Turning the main PC side on is refused while this PC is a workstation,
// and joining a main PC while this PC is the main PC.
std::expected<void, std::string> write_main_pc_settings(const InstallLayout& layout, const MainPcSettings& settings);
std::expected<void, std::string> write_workstation_settings(const InstallLayout& layout,
                                                            const WorkstationSettings& settings);
// This PC leaves its main PC: it runs on its own again. No file is success.
std::expected<void, std::string> remove_workstation_settings(const InstallLayout& layout);

// What this PC is, from both files.
struct StandalonePc {};
using NetworkRole = std::variant<StandalonePc, MainPcSettings, WorkstationSettings>;
// The main PC settings count only when active; both in force is refused (a hand-edited
// pair of files): the message says which file to remove.
std::expected<NetworkRole, std::string> read_network_role(const InstallLayout& layout);

}  // namespace molavestra
