/*
 * Queries Windows for facts about the host: its DNS host name as UTF-8, its IPv4 routing table as
 * destination and interface-index pairs, and its adapters with their unicast addresses. The three
 * functions share no state. Each system call is retried with a larger buffer when it reports a
 * bigger size than it was given. Any failure comes back as the system's message text in the
 * unexpected branch.
 */
#include "platform/host_identity.h"

#include "platform/win32/win32_text.h"

// After windows.h (win32_text.h), in this order.
#include <winsock2.h>
// Socket address types first.
#include <ws2tcpip.h>
// Then the helper API that uses them.
#include <iphlpapi.h>

#include <cstring>
#include <vector>

namespace molavestra {

std::expected<std::string, std::string> query_host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  // The sizing call is expected to fail and to set size to the length needed, including the
  // terminating null. A size of zero means it failed for some other reason.
  if (size == 0) return std::unexpected(win32::last_error_message());
  std::wstring name(size, L'\0');
  if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size) == 0) {
    return std::unexpected(win32::last_error_message());
  }
  // On success, size is the length without the null, so this trims it off.
  name.resize(size);
  // An unpaired surrogate is no text: the caller's substitute name applies.
  if (!win32::valid_utf16(name)) return std::unexpected(win32::system_message(ERROR_NO_UNICODE_TRANSLATION));
  return win32::utf8_from_wide(name);
}

std::expected<std::vector<RouteRow>, std::string> query_ipv4_routes() {
  // 60 bytes first (a table of one row); the call says how much it needs.
  std::vector<unsigned char> buffer(60);
  for (;;) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD rc = ::GetIpForwardTable(reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data()), &size, FALSE);
    if (rc == NO_ERROR) break;
    // A retry happens only when the call asks for more than the buffer already holds. Any other
    // answer ends the loop with an error, so the loop cannot spin on a size that never grows.
    if (rc != ERROR_INSUFFICIENT_BUFFER || size <= buffer.size()) return std::unexpected(win32::system_message(rc));
    buffer.resize(size);
  }
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
  std::vector<RouteRow> rows;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // The destination is copied as stored, with no byte-order conversion.
    rows.push_back(RouteRow{table->table[i].dwForwardDest, static_cast<unsigned>(table->table[i].dwForwardIfIndex)});
  }
  return rows;
}

std::expected<std::vector<Adapter>, std::string> query_adapters() {
  std::vector<unsigned char> buffer(15000);
  for (;;) {
    ULONG size = static_cast<ULONG>(buffer.size());
    // The table is retried with the size the call reports, under the same rule as the routes
    // above.
    const ULONG rc =
        ::GetAdaptersAddresses(AF_INET, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    if (rc == NO_ERROR) break;
    if (rc != ERROR_BUFFER_OVERFLOW || size <= buffer.size()) return std::unexpected(win32::system_message(rc));
    buffer.resize(size);
  }
  std::vector<Adapter> adapters;
  // The adapters form a linked list inside buffer. Their pointers are read only here, while buffer
  // is still alive.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    Adapter adapter;
    adapter.interface_index = a->IfIndex;
    // Each unicast address adds one entry. An address with no sockaddr leaves entry.address unset,
    // and one of another family is stored as a default SocketAddress.
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      AdapterAddress entry;
      if (const sockaddr* sa = u->Address.lpSockaddr) {
        SocketAddress address;
        if (sa->sa_family == AF_INET) {
          address.family = AddressFamily::ipv4;
          std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        } else if (sa->sa_family == AF_INET6) {
          address.family = AddressFamily::ipv6;
          std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        }
        entry.address = address;
      }
      adapter.addresses.push_back(entry);
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace molavestra
