#include "diagnostic/network_identity.h"

#include "diagnostic/log_tail.h"

#include <algorithm>

namespace molavestra {

std::string nom_machine_depuis(std::string_view nom_systeme) {
  const auto nom = nom_systeme.substr(0, nom_systeme.find('.'));
  if (nom.empty() || !est_utf8_valide(nom)) return kNomMachineParDefaut;
  return std::string(nom);
}

std::string choisir_ip_locale(const std::vector<RouteRow>& routes, const std::vector<Adapter>& adapters) {
  std::vector<unsigned> avec_route;
  for (const auto& route : routes) {
    if (route.destination == 0) avec_route.push_back(route.interface_index);
  }
  for (const auto& adapter : adapters) {
    if (std::find(avec_route.begin(), avec_route.end(), adapter.interface_index) == avec_route.end()) continue;
    for (const auto& entree : adapter.addresses) {
      if (!entree.address || entree.address->family != AddressFamily::ipv4) continue;
      const auto& b = entree.address->bytes;
      return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    }
  }
  return kIpParDefaut;
}

std::string lire_nom_machine() {
  auto nom = query_host_name();
  if (!nom) return kNomMachineParDefaut;
  return nom_machine_depuis(*nom);
}

std::string trouver_ip_locale() {
  auto routes = query_ipv4_routes();
  if (!routes) return kIpParDefaut;
  auto adapters = query_adapters();
  if (!adapters) return kIpParDefaut;
  return choisir_ip_locale(*routes, *adapters);
}

}  // namespace molavestra
