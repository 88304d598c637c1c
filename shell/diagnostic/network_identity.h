#pragma once
// Under which name and at which address the machine is reached on the local network.
// Neither operation fails: each has a substitute value.

#include "platform/host_identity.h"

#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

inline constexpr const char* kDefaultHostName = "localhost";
inline constexpr const char* kDefaultLocalIp = "0.0.0.0";

// The host name cut at its first dot; "localhost" when empty or not valid UTF-8.
std::string host_name_from(std::string_view system_name);

// The address rule: the first IPv4 address of the first adapter (in adapter order)
// that carries a default route; "0.0.0.0" when there is none.
std::string choose_local_ip(const std::vector<RouteRow>& routes, const std::vector<Adapter>& adapters);

std::string lire_nom_machine();
std::string trouver_ip_locale();

}  // namespace molavestra
