#pragma once
// Under which name and at which address the machine is reached on the local network.
// Neither operation fails: each has a substitute value.

#include "platform/host_identity.h"

#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

inline constexpr const char* kNomMachineParDefaut = "localhost";
inline constexpr const char* kIpParDefaut = "0.0.0.0";

// The host name cut at its first dot; "localhost" when empty or not valid UTF-8.
std::string nom_machine_depuis(std::string_view nom_systeme);

// The address rule: the first IPv4 address of the first adapter (in adapter order)
// that carries a default route; "0.0.0.0" when there is none.
std::string choisir_ip_locale(const std::vector<RouteRow>& routes, const std::vector<Adapter>& adapters);

std::string lire_nom_machine();
std::string trouver_ip_locale();

}  // namespace molavestra
