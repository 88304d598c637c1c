#pragma once
// The user's own Downloads folder as the system knows it, and the reservation of a
// new file in it for a download.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace molavestra {

// Absent where the system names no such folder or cannot answer: callers fall back
// to their own rule. Linux: the desktop's XDG download folder (user-dirs.dirs), absent
// when it is unset or set to the home folder itself (which means "disabled").
// Windows: the known folder, which the user may have moved elsewhere.
std::optional<std::filesystem::path> user_downloads_folder();

// Creates a new, empty file in `folder` for a download named `name` and answers its
// path: `name` when it is free, otherwise the first free numbered name (see
// numbered_file_name). An existing file is never opened, replaced or removed, and the
// creation itself is the reservation, so two downloads at once never get one name.
// Fails with a French message when the folder takes no new file.
std::expected<std::filesystem::path, std::string> reserve_download_file(const std::filesystem::path& folder,
                                                                        const std::filesystem::path& name);

}  // namespace molavestra
