#pragma once
// What a workstation checks before it shows the main PC's application: the name, the
// PC, the practice's certificate, the application; the first that fails is told to the
// user in plain French with what to do.
//
// The main PC's server does not send its root certificate in the TLS handshake, so the
// workstation fetches it once from `kRootCertificatePath`, keeps it only when its
// SHA-256 is the pinned fingerprint, and checks every chain against it.

#include "network/network_settings.h"
#include "platform/https_probe.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace molavestra {

// Where the main PC serves its root certificate (PEM), over the same HTTPS as the application.
inline constexpr std::string_view kRootCertificatePath = "/.well-known/molavestra/racine.pem";
// The file of the program-data root where a workstation keeps that root once checked.
inline constexpr std::string_view kKeptRootFile = "poste-racine.pem";
// The start of the message for a main PC that does not answer.
inline constexpr std::string_view kMainPcUnreachableText = "PC principal injoignable";

using Fingerprint = std::array<std::uint8_t, 32>;

// The main PC as a workstation reaches it.
struct MainPcTarget {
  std::string url;  // "https://<host>:<port>/"
  std::string host;
  std::uint16_t port = 443;
};
MainPcTarget main_pc_target(const WorkstationSettings& settings);
// The stored fingerprint (hex digits, grouped or not) as bytes; none when it is not 64 digits.
std::optional<Fingerprint> fingerprint_bytes(std::string_view hex);

enum class MainPcStage {
  ready,                // the application answers over TLS with the practice's certificate
  name_not_found,       // the name does not resolve
  unreachable,          // nothing answers on the port: the main PC is off or its program is not running
  certificate_refused,  // the certificate is not the practice's (never bypassable)
  application_silent,   // TLS is fine but the application does not answer
};

struct MainPcCheck {
  MainPcStage stage = MainPcStage::unreachable;
  std::string message;  // French, with what to do; empty when ready
  std::string detail;   // the system's words, for the report
  int http_status = 0;
};

struct MainPcServices {
  std::function<HttpsProbeAnswer(const HttpsRequest&)> probe = https_probe;
  // The kept root (PEM) if there is one; a failure to read counts as none.
  std::function<std::optional<std::string>()> read_kept_root;
  // Keeps a root whose fingerprint was checked; a failure only costs a fetch next time.
  std::function<void(std::string_view pem)> keep_root;
  std::function<std::int64_t()> now;  // seconds since 1970-01-01 UTC
};

MainPcCheck check_main_pc(const MainPcTarget& target, const Fingerprint& pinned, const MainPcServices& services);

// A workstation's services on this PC: the system's probe and clock, the root kept in
// the program-data root.
MainPcServices workstation_services(const InstallLayout& layout);

// The check of the main PC that `settings` name, with `services`.
MainPcCheck check_main_pc(const WorkstationSettings& settings, const MainPcServices& services);

// This PC as a workstation: the main PC it shows (or why its settings cannot be read).
// A PC with a "poste.conf" never runs a server of its own, even when that file is
// unreadable: a second base would split the practice's data.
struct WorkstationRole {
  std::expected<WorkstationSettings, std::string> settings;
};
// None when this PC is no workstation.
std::optional<WorkstationRole> workstation_role(const InstallLayout& layout);

// The check of the main PC for `role` (an unreadable settings file is the check's failure).
MainPcCheck check_main_pc(const WorkstationRole& role, const MainPcServices& services);

// A page's certificate on a workstation: trusted only for the main PC's own host and only
// when it chains to the kept root of the practice (`kept_root`, checked against the pin).
std::expected<void, std::string> decide_main_pc_page(const WorkstationSettings& settings,
                                                     const std::optional<DerBytes>& kept_root, std::string_view host,
                                                     std::span<const DerBytes> chain, std::int64_t now);

// The root a workstation keeps, when it is the one `settings` pin (DER).
std::optional<DerBytes> kept_practice_root(const InstallLayout& layout, const WorkstationSettings& settings);

// The root the workstation trusts, in DER form: the kept one when its fingerprint is the
// pinned one, else none.
std::optional<DerBytes> trusted_root_of(std::string_view pem, const Fingerprint& pinned);

// The stage's one-line name for the report ("Nom du PC principal", ...).
std::string_view stage_label(MainPcStage stage);

}  // namespace molavestra
