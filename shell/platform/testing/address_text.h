/*
 * ipv4_bytes reads four decimal fields with std::from_chars; ipv6_bytes splits the text at its
 * first "::", reads the hexadecimal groups on each side and fills the gap with zero groups.
 */
#pragma once
// Addresses written as text, for test tables on every system: dotted IPv4 and IPv6
// (with one "::" at most) into network-order bytes. Malformed text aborts the test
// program: it is a mistake in the table.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace molavestra::test {

inline std::array<std::uint8_t, 4> ipv4_bytes(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 4; ++i) {
    unsigned value = 256;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc{} || value > 255 || (i < 3 && (next == end || *next != '.'))) std::abort();
    bytes[i] = static_cast<std::uint8_t>(value);
    p = i < 3 ? next + 1 : next;
  }
  // Text after the fourth field, as in "1.2.3.4.5", aborts.
  if (p != end) std::abort();
  return bytes;
}

inline std::array<std::uint8_t, 16> ipv6_bytes(std::string_view text) {
  auto groups_of = [](std::string_view part) {
    std::vector<std::uint16_t> groups;
    while (!part.empty()) {
      const auto colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      unsigned value = 0x10000;
      auto [next, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
      // An empty group, as from ":::" or a second "::", fails here.
      if (ec != std::errc{} || next != group.data() + group.size() || value > 0xFFFF) std::abort();
      groups.push_back(static_cast<std::uint16_t>(value));
      part = colon == std::string_view::npos ? std::string_view() : part.substr(colon + 1);
    }
    return groups;
  };
  const auto gap = text.find("::");
  std::vector<std::uint16_t> head = groups_of(text.substr(0, gap));
  std::vector<std::uint16_t> tail =
      gap == std::string_view::npos ? std::vector<std::uint16_t>{} : groups_of(text.substr(gap + 2));
  // The "::" stands for at least one zero group, so at most seven groups may be written beside it.
  if (head.size() + tail.size() > (gap == std::string_view::npos ? 8u : 7u)) std::abort();
  if (gap == std::string_view::npos && head.size() != 8) std::abort();
  // For "fe80::1", head {0xfe80} grows to seven groups with zeros, then tail {1} follows.
  head.resize(8 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first: 0xfe80 becomes 0xfe, 0x80.
    bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
  }
  return bytes;
}

}  // namespace molavestra::test
