#include "diagnostic/network_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace molavestra {
namespace {

AdapterAddress v4(const char* text) {
  SocketAddress a;
  a.family = AddressFamily::ipv4;
  inet_pton(AF_INET, text, a.bytes.data());
  return {a};
}
AdapterAddress v6(const char* text) {
  SocketAddress a;
  a.family = AddressFamily::ipv6;
  inet_pton(AF_INET6, text, a.bytes.data());
  return {a};
}
AdapterAddress link_layer() { return {SocketAddress{}}; }
AdapterAddress no_address() { return {}; }
RouteRow route(const char* destination, unsigned index) {
  RouteRow r;
  inet_pton(AF_INET, destination, &r.destination);
  r.interface_index = index;
  return r;
}

TEST(AddressRule, Table) {
  struct Case {
    const char* name;
    std::vector<RouteRow> routes;
    std::vector<Adapter> adapters;
    const char* expected;
  } cases[] = {
      {"one ethernet adapter with the default route",
       {route("192.168.1.0", 2), route("0.0.0.0", 2)},
       {{1, {v4("127.0.0.1")}}, {2, {link_layer(), v4("192.168.1.20"), v6("fe80::1")}}},
       "192.168.1.20"},
      {"no default route", {route("192.168.1.0", 2)}, {{2, {v4("192.168.1.20")}}}, "0.0.0.0"},
      {"no routes and no adapters", {}, {}, "0.0.0.0"},
      {"default route on an adapter with only ipv6",
       {route("0.0.0.0", 3)},
       {{2, {v4("10.0.0.5")}}, {3, {v6("2001:db8::5"), no_address()}}},
       "0.0.0.0"},
      {"two adapters with default routes: adapter order wins over route order",
       {route("0.0.0.0", 2), route("0.0.0.0", 3)},
       {{3, {v4("192.168.50.7")}}, {2, {v4("192.168.1.20")}}},
       "192.168.50.7"},
      {"two ipv4 addresses on one adapter: the first one",
       {route("0.0.0.0", 2)},
       {{2, {no_address(), v6("fe80::1"), v4("10.1.2.3"), v4("10.9.9.9")}}},
       "10.1.2.3"},
      {"an index repeated in the routes changes nothing",
       {route("0.0.0.0", 2), route("0.0.0.0", 2)},
       {{2, {v4("172.16.0.1")}}},
       "172.16.0.1"},
      {"loopback and link-local are not filtered out",
       {route("0.0.0.0", 1)},
       {{1, {v4("169.254.3.4")}}},
       "169.254.3.4"},
      {"no leading zeros", {route("0.0.0.0", 4)}, {{4, {v4("10.0.100.1")}}}, "10.0.100.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_local_ip(c.routes, c.adapters), c.expected);
  }
}

TEST(HostName, CutAtFirstDotWithSubstitute) {
  struct Case {
    std::string system;
    const char* expected;
  } cases[] = {
      {"Cabinet-Dupont", "Cabinet-Dupont"},
      {"poste3.cabinet.local", "poste3"},
      {"", "localhost"},
      {".local", "localhost"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    EXPECT_EQ(host_name_from(c.system), c.expected);
  }
}

// The real queries on this machine: the answers have the documented form and come
// from what the system lists.
TEST(NetworkIdentity, RealMachine) {
  char buffer[256] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  const std::string expected_name = std::string(buffer).substr(0, std::string(buffer).find('.'));
  EXPECT_EQ(lire_nom_machine(), expected_name.empty() ? "localhost" : expected_name);

  auto adapters = query_adapters();
  ASSERT_TRUE(adapters.has_value()) << adapters.error();
  bool loopback_found = false;
  for (const auto& a : *adapters) {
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
    std::memcpy(&in, e->ifa_addr, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    machine_v4.insert(text);
  }
  freeifaddrs(list);
  EXPECT_TRUE(machine_v4.contains(ip)) << ip;
}

}  // namespace
}  // namespace molavestra
