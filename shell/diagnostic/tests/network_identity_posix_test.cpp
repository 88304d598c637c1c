// The network identity against what this Linux machine itself lists.
#include "diagnostic/network_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace molavestra {
namespace {

// The real queries on this machine: the answers have the documented form and come
// from what the system lists.
TEST(NetworkIdentity, RealMachine) {
  // The length passed is one short of the zeroed buffer, so the name stays terminated even if
  // `gethostname` truncates without a terminator.
  char buffer[256] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  // The expected name is cut at its first dot. An empty result is replaced by "localhost", as
  // `lire_nom_machine` does.
  const std::string expected_name = std::string(buffer).substr(0, std::string(buffer).find('.'));
  EXPECT_EQ(lire_nom_machine(), expected_name.empty() ? "localhost" : expected_name);

  auto adapters = query_adapters();
  ASSERT_TRUE(adapters.has_value()) << adapters.error();
  bool loopback_found = false;
  for (const auto& a : *adapters) {
    // Only the adapter whose index matches the "lo" interface is searched for a 127.x.x.x IPv4
    // address.
    if (a.interface_index != if_nametoindex("lo")) continue;
    for (const auto& e : a.addresses) {
      if (e.address && e.address->family == AddressFamily::ipv4 && e.address->bytes[0] == 127) loopback_found = true;
    }
  }
  EXPECT_TRUE(loopback_found);
  std::set<unsigned> indexes;
  for (const auto& a : *adapters) EXPECT_TRUE(indexes.insert(a.interface_index).second) << "adapter listed twice";

  const std::string ip = trouver_ip_locale();
  std::set<std::string> machine_v4{"0.0.0.0"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (auto* e = list; e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    sockaddr_in in{};
    // The address is copied into a `sockaddr_in` rather than read through a cast pointer.
    std::memcpy(&in, e->ifa_addr, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    machine_v4.insert(text);
  }
  freeifaddrs(list);
  EXPECT_TRUE(machine_v4.contains(ip)) << ip;
}

}  // namespace
}  // namespace molavestra
