#pragma once
// The server-state record that the splash page receives from `initialiser` and
// `rafraichir_etat`. Its JSON form (keys in this order) is written by commands/.

#include <cstdint>
#include <string>
#include <string_view>

namespace molavestra {

inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVER_PORT = 5051;

// "http://{host}:{port}/".
constexpr std::string local_url_of(std::string_view host, std::uint16_t port) {
  std::string digits;
  for (unsigned rest = port; rest != 0; rest /= 10) digits.insert(digits.begin(), static_cast<char>('0' + rest % 10));
  return "http://" + std::string(host) + ":" + digits + "/";
}

// Spelled out to be a constant; checked against the host and port it is made of.
inline constexpr const char* kLocalUrl = "http://127.0.0.1:5051/";
static_assert(local_url_of(SERVER_HOST, SERVER_PORT) == kLocalUrl);

struct EtatInitialisation {
  bool frankenphp_actif = false;
  std::string hostname;
  std::string ip_locale;
  std::uint16_t port = SERVER_PORT;
  std::string url_locale = kLocalUrl;
};

}  // namespace molavestra
