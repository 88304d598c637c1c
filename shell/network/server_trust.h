#pragma once
// Whether a workstation trusts the main PC's server: its certificates must chain up
// to the practice's own root, whose SHA-256 was typed on this PC, and name the host
// the workstation asked for. Nothing else is trusted, and nothing the user does can
// override a refusal.

#include "platform/certificate_chain.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace molavestra {

// The server's certificates as it sent them (its own first; the root may be left out),
// the pinned root in DER form, the host name or IP address the workstation asked for,
// and the time now (seconds since 1970-01-01 UTC). Nothing, or the French reason of
// the refusal.
std::expected<void, std::string> decide_server_trust(std::span<const DerBytes> chain,
                                                     std::span<const std::uint8_t> root, std::string_view host,
                                                     std::int64_t now);

// Whether `host` is a name or address that `facts` was made for: a DNS name of its
// alternative names (a leading "*." covers one label), or one of its IP addresses.
bool certificate_names_host(const CertificateFacts& facts, std::string_view host);

}  // namespace molavestra
