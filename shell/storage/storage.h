#pragma once
// The data folder and the working database (copied from the seed on first run).

#include "server/install_layout.h"

#include <expected>
#include <string>

namespace molavestra {

std::expected<void, std::string> prepare_storage(const InstallLayout& layout);

}  // namespace molavestra
