#include "diagnostic/network_identity.h"

#include "address_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace molavestra {
namespace {

// Copies the four parsed bytes into the front of `bytes`, which can be larger than an IPv4 address
// needs.
AdapterAddress v4(const char* text) {
  SocketAddress a;
  a.family = AddressFamily::ipv4;
  const auto bytes = test::ipv4_bytes(text);
  std::memcpy(a.bytes.data(), bytes.data(), bytes.size());
  return {a};
}
AdapterAddress v6(const char* text) {
  SocketAddress a;
  a.family = AddressFamily::ipv6;
  a.bytes = test::ipv6_bytes(text);
  return {a};
}
// An entry with an address that was left default-constructed. The first table case expects the
// rule to pass over it to the IPv4 entry.
AdapterAddress link_layer() { return {SocketAddress{}}; }
// An entry with no address at all, which the rule must skip without failing.
AdapterAddress no_address() { return {}; }
// The destination bytes are copied as parsed, in network order, and `index` names the adapter the
// route leaves through.
RouteRow route(const char* destination, unsigned index) {
  RouteRow r;
  const auto bytes = test::ipv4_bytes(destination);
  std::memcpy(&r.destination, bytes.data(), bytes.size());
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

// A name starting with a dot cuts to empty and becomes "localhost". A name that is not valid UTF-8
// also becomes "localhost", while a valid multibyte name is kept.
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

}  // namespace
}  // namespace molavestra
