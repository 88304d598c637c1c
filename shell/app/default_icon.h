#pragma once
// The application's default window icon, 16x16 RGBA, drawn at build time (shell/icons).

#include <cstdint>

namespace molavestra {

extern const std::uint8_t kDefaultIconRgba[16 * 16 * 4];

}  // namespace molavestra
