#include "platform/utf8_path.h"

namespace molavestra {

// Names here are bytes; the ones that are not UTF-8 are shown with U+FFFD.
std::string utf8_from_path(const std::filesystem::path& path) { return repair_utf8(path.native()); }

}  // namespace molavestra
