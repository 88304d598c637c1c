/*
 * Works out the name and the IPv4 address under which this machine is reached on the local
 * network, and never fails: each query that comes back empty gives a default value instead.
 * lire_nom_machine passes the system host name to host_name_from, which cuts it. trouver_ip_locale
 * queries the IPv4 routes first and then the adapters, and hands both lists to choose_local_ip.
 */
#include "diagnostic/network_identity.h"

#include "diagnostic/log_tail.h"

#include <algorithm>

namespace molavestra {

std::string host_name_from(std::string_view system_name) {
  // When there is no dot, find returns npos and substr keeps the whole name: "cabinet.local" gives
  // "cabinet" and "cabinet" stays "cabinet", while ".local" leaves an empty name and so gives
  // "localhost".
  const auto name = system_name.substr(0, system_name.find('.'));
  if (name.empty() || !is_valid_utf8(name)) return kDefaultHostName;
  return std::string(name);
}

std::string choose_local_ip(const std::vector<RouteRow>& routes, const std::vector<Adapter>& adapters) {
  std::vector<unsigned> with_route;
  for (const auto& route : routes) {
    if (route.destination == 0) with_route.push_back(route.interface_index);
  }
  for (const auto& adapter : adapters) {
    if (std::find(with_route.begin(), with_route.end(), adapter.interface_index) == with_route.end()) continue;
    for (const auto& entry : adapter.addresses) {
      // Entries with no address and IPv6 entries are skipped, so an adapter with only IPv6
      // addresses lets the search go on to the next adapter.
      if (!entry.address || entry.address->family != AddressFamily::ipv4) continue;
      const auto& b = entry.address->bytes;
      return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    }
  }
  return kDefaultLocalIp;
}

std::string lire_nom_machine() {
  auto name = query_host_name();
  if (!name) return kDefaultHostName;
  return host_name_from(*name);
}

std::string trouver_ip_locale() {
  auto routes = query_ipv4_routes();
  if (!routes) return kDefaultLocalIp;
  // Adapters are only queried once the route query has succeeded.
  auto adapters = query_adapters();
  if (!adapters) return kDefaultLocalIp;
  return choose_local_ip(*routes, *adapters);
}

}  // namespace molavestra
