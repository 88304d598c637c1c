#include "platform/host_identity.h"

#include "platform/win32/win32_text.h"

namespace molavestra {
namespace {

constexpr const char* kNotAvailable = "non disponible sous Windows dans cette version";

}  // namespace

std::expected<std::string, std::string> query_host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::unexpected(win32::last_error_message());
  std::wstring name(size, L'\0');
  if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size) == 0) {
    return std::unexpected(win32::last_error_message());
  }
  name.resize(size);
  return win32::utf8_from_wide(name);
}

// The routing table and the adapters come with the Windows network identity.
std::expected<std::vector<RouteRow>, std::string> query_ipv4_routes() {
  return std::unexpected(std::string("Table de routage ") + kNotAvailable);
}

std::expected<std::vector<Adapter>, std::string> query_adapters() {
  return std::unexpected(std::string("Liste des cartes reseau ") + kNotAvailable);
}

}  // namespace molavestra
