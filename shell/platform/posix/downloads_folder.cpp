#include "platform/downloads_folder.h"

namespace molavestra {

// The desktop's XDG download folder is a user-dirs setting, not a system service:
// the shell keeps its own rule here.
std::optional<std::filesystem::path> user_downloads_folder() { return std::nullopt; }

}  // namespace molavestra
