#pragma once
// The user's own Downloads folder as the system knows it, where the system has such a
// notion (Windows: a known folder the user may have moved elsewhere).

#include <filesystem>
#include <optional>

namespace molavestra {

// Absent where the system names no such folder or cannot answer: callers fall back
// to their own rule.
std::optional<std::filesystem::path> user_downloads_folder();

}  // namespace molavestra
