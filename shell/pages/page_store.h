#pragma once
// The pages and page scripts compiled into the program (see CMakeLists.txt here).
//
// Keys are absolute paths at the shell's page origin:
//   "/index.html", "/diagnostic.html"           the pages of shell/pages/
//   "/scripts/bridge.js", "/scripts/links.js"   the page scripts of shell/webview/scripts/
// Lookup is exact and case-sensitive: no "/" default, no "..", no query string.
// The bytes are the files as they were at build time, UTF-8 text; nothing is
// read from disk at run time and the storage lives for the whole program.

#include <optional>
#include <span>
#include <string_view>

namespace molavestra {

struct EmbeddedFile {
  std::string_view path;       // the key, e.g. "/index.html"
  std::string_view mime_type;  // "text/html", "text/javascript", "text/css", ...
  std::span<const unsigned char> bytes;

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// The file stored under `path`, or nothing for any other key.
std::optional<EmbeddedFile> find_page(std::string_view path);

// Every embedded file, sorted by key.
std::span<const EmbeddedFile> embedded_pages();

}  // namespace molavestra
