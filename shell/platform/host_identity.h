#pragma once
// The machine facts behind the network identity of the state record: the host
// name, the default routes and the adapters with their addresses, in the order
// the system lists them. The choice of the address is made by the caller.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace molavestra {

// One IPv4 route: its destination (network byte order) and its interface index.
struct RouteRow {
  std::uint32_t destination = 0;
  unsigned interface_index = 0;
};

enum class AddressFamily { ipv4, ipv6, other };

struct SocketAddress {
  AddressFamily family = AddressFamily::other;
  // IPv4 uses the first 4 bytes, IPv6 all 16, in network order.
  std::array<std::uint8_t, 16> bytes{};
};

// One unicast address entry of an adapter; some entries carry no socket address.
struct AdapterAddress {
  std::optional<SocketAddress> address;
};

struct Adapter {
  unsigned interface_index = 0;
  std::vector<AdapterAddress> addresses;  // in the system's order
};

// The host name as the system gives it (not cut, not checked).
std::expected<std::string, std::string> query_host_name();

// The IPv4 routing table, in table order.
std::expected<std::vector<RouteRow>, std::string> query_ipv4_routes();

// The adapters in the system's order, each with its addresses in order.
std::expected<std::vector<Adapter>, std::string> query_adapters();

}  // namespace molavestra
