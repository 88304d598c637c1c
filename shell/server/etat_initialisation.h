#pragma once
// The server-state record that the splash page receives from `initialiser` and
// `rafraichir_etat`. Its JSON form (keys in this order) is written by commands/.

#include <cstdint>
#include <string>

namespace molavestra {

inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVER_PORT = 5051;
inline constexpr const char* kLocalUrl = "http://127.0.0.1:5051/";

struct EtatInitialisation {
  bool frankenphp_actif = false;
  std::string hostname;
  std::string ip_locale;
  std::uint16_t port = SERVER_PORT;
  std::string url_locale = kLocalUrl;
};

}  // namespace molavestra
