/*
 * Gathers the host facts on Linux: the name from gethostname, the IPv4 routes parsed from
 * /proc/net/route, and the adapters from getifaddrs, grouped by interface index. Route rows and
 * adapters both get their index through index_of, so a caller can match a route to an adapter by
 * that number. The three queries share no state and can be called in any order.
 */
#include "platform/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace molavestra {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Index of an interface name; IPv4 alias labels ("eth0:1") belong to their device.
unsigned index_of(const char* name) {
  // A null name gives 0, the same value if_nametoindex returns for an unknown device, and callers
  // treat 0 as no interface; for example "eth0:1" is cut to "eth0" before the lookup.
  if (name == nullptr) return 0;
  std::string device(name);
  if (auto colon = device.find(':'); colon != std::string::npos) device.resize(colon);
  return if_nametoindex(device.c_str());
}

}  // namespace

std::expected<std::string, std::string> query_host_name() {
  // The buffer has room for the longest name, one spare byte never passed to gethostname, and zero
  // fill, so strnlen stops inside it even when a truncated name comes back without a terminator.
  char buffer[HOST_NAME_MAX + 2] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::unexpected(errno_text(errno));
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::expected<std::vector<RouteRow>, std::string> query_ipv4_routes() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::unexpected(std::string("/proc/net/route illisible"));
  std::vector<RouteRow> rows;
  std::string line;
  std::getline(file, line);  // column titles
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (!(fields >> iface >> destination)) continue;
    // The destination column is hexadecimal with no prefix; a field with anything after the digits
    // is skipped.
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(destination.data(), destination.data() + destination.size(), value, 16);
    if (ec != std::errc{} || end != destination.data() + destination.size()) continue;
    // The kernel prints the address as the host-order value of the network-order
    // word; converting back on the same machine restores network order.
    std::uint32_t network_order = 0;
    std::memcpy(&network_order, &value, sizeof value);
    const unsigned index = index_of(iface.c_str());
    if (index == 0) continue;  // the interface went away while we read
    rows.push_back(RouteRow{network_order, index});
  }
  // bad() separates a read error from the normal end of the file, which also stops the loop.
  if (file.bad()) return std::unexpected(std::string("/proc/net/route illisible"));
  return rows;
}

std::expected<std::vector<Adapter>, std::string> query_adapters() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(errno_text(errno));
  std::vector<Adapter> adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    unsigned index = index_of(entry->ifa_name);
    Adapter* adapter = nullptr;
    // Entries that share an index are merged into one adapter; names that no longer resolve all
    // fall under index 0.
    for (auto& known : adapters) {
      if (known.interface_index == index) adapter = &known;
    }
    if (adapter == nullptr) adapter = &adapters.emplace_back(Adapter{index, {}});
    // An entry without an address is still recorded, so the positions of the other addresses keep
    // the system's order.
    if (entry->ifa_addr == nullptr) {
      adapter->addresses.push_back(AdapterAddress{});
      continue;
    }
    SocketAddress address;
    switch (entry->ifa_addr->sa_family) {
      case AF_INET: {
        sockaddr_in in{};
        // The copy into a typed struct avoids reading the address through a sockaddr pointer of
        // another type.
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        address.family = AddressFamily::ipv4;
        std::memcpy(address.bytes.data(), &in.sin_addr, 4);
        break;
      }
      case AF_INET6: {
        sockaddr_in6 in6{};
        std::memcpy(&in6, entry->ifa_addr, sizeof in6);
        address.family = AddressFamily::ipv6;
        std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
        break;
      }
      default:
        // Link-layer entries and other families: kept as entries, skipped by the rule.
        address.family = AddressFamily::other;
        break;
    }
    adapter->addresses.push_back(AdapterAddress{address});
  }
  // The list is freed only on this path; the early return above happens before anything was
  // allocated.
  freeifaddrs(list);
  return adapters;
}

}  // namespace molavestra
