/*
 * Converts a Win32 path, held natively as UTF-16, to UTF-8 text.
 */
#include "platform/utf8_path.h"

#include "platform/win32/win32_text.h"

namespace molavestra {

std::string utf8_from_path(const std::filesystem::path& path) { return win32::utf8_from_wide(path.native()); }

}  // namespace molavestra
