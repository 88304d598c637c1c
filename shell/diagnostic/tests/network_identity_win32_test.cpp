// The network identity against what Windows itself lists (under Wine: the Linux
// machine's interfaces and routes, seen through the Win32 API).
#include "diagnostic/network_identity.h"

#include "platform/host_identity.h"

#include <winsock2.h>
// After winsock2.h.
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace molavestra {
namespace {

std::string dotted(const SocketAddress& a) {
  return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) + "." +
         std::to_string(a.bytes[3]);
}

TEST(NetworkIdentityWin32, RealMachine) {
  // The host name as Winsock gives it, up to its first dot.
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buffer[256] = {};
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  ::WSACleanup();
  const std::string expected_name = std::string(buffer).substr(0, std::string(buffer).find('.'));
  EXPECT_EQ(lire_nom_machine(), expected_name.empty() ? "localhost" : expected_name);

  auto routes = query_ipv4_routes();
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_FALSE(routes->empty()) << "at least the loopback routes, read after a retry with the size asked for";
  auto adapters = query_adapters();
  ASSERT_TRUE(adapters) << adapters.error();
  std::set<std::string> machine_v4{"0.0.0.0"};
  std::set<unsigned> indexes;
  for (const auto& a : *adapters) {
    EXPECT_TRUE(indexes.insert(a.interface_index).second) << "adapter listed twice";
    for (const auto& e : a.addresses) {
      ASSERT_TRUE(e.address);
      EXPECT_EQ(e.address->family, AddressFamily::ipv4) << "the IPv4 family was asked for";
      machine_v4.insert(dotted(*e.address));
    }
  }
  const std::string ip = trouver_ip_locale();
  EXPECT_TRUE(machine_v4.contains(ip)) << ip;
}

}  // namespace
}  // namespace molavestra
