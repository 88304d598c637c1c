#pragma once
// Opens a folder, a file or a URL with the desktop's default handler, without
// waiting for it. The target is passed as one argument, never through a shell. The
// handler inherits no descriptor of the caller; its standard streams are the null device.

#include <expected>
#include <string>
#include <string_view>

namespace molavestra {

// Success means the handler program was started, not that it could open the target.
// Callers normally ignore the result.
std::expected<void, std::string> open_with_default_app(std::string_view target);

}  // namespace molavestra
