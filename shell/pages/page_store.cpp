/*
 * Finds an embedded file by binary search over embedded_pages, which must stay sorted by path;
 * lower_bound stops at the first key not less, so equality is rechecked.
 */
#include "pages/page_store.h"

#include <algorithm>

namespace molavestra {

std::optional<EmbeddedFile> find_page(std::string_view path) {
  const auto files = embedded_pages();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view key) { return f.path < key; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return *it;
}

}  // namespace molavestra
