// The store must hold exactly the files of the page folders, byte for byte.

#include "pages/page_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using molavestra::embedded_pages;
using molavestra::find_page;

namespace {

// Binary mode keeps line endings as they are on Windows, so the comparison stays byte for byte; a
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One key the store should hold, with the file on disk behind it.
struct OnDisk {
  std::string key;
  fs::path path;
};

// What the store should hold, found the way a developer sees the folders.
std::vector<OnDisk> files_on_disk() {
  std::vector<OnDisk> out;
  // Only these extensions count in the pages folder, so the build files there are expected to be
  // absent from the store; directory_iterator does not recurse, so the tests subfolder is left
  // out.
  const std::set<std::string> page_ext = {".html", ".htm", ".css", ".js", ".svg", ".png", ".ico"};
  for (const auto& e : fs::directory_iterator(MOLAVESTRA_PAGES_DIR)) {
    if (e.is_regular_file() && page_ext.contains(e.path().extension().string()))
      out.push_back({"/" + e.path().filename().string(), e.path()});
  }
  // From the scripts folder only .js files count, and they are keyed under "/scripts/".
  for (const auto& e : fs::directory_iterator(MOLAVESTRA_SCRIPTS_DIR)) {
    if (e.is_regular_file() && e.path().extension() == ".js")
      out.push_back({"/scripts/" + e.path().filename().string(), e.path()});
  }
  return out;
}

// Checks both directions: every file on disk is found with the same bytes, and the set of stored
// keys equals the set on disk, so an extra embedded file fails too.
TEST(PageStore, HoldsEveryFileOfThePageFoldersByteForByte) {
  const auto disk = files_on_disk();
  std::set<std::string> keys;
  for (const auto& f : disk) {
    SCOPED_TRACE(f.key);
    keys.insert(f.key);
    const auto page = find_page(f.key);
    // ASSERT ends the test at the first missing key, so page is never dereferenced when empty.
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->path, f.key);
    EXPECT_EQ(page->text(), read_file(f.path));
  }
  std::set<std::string> stored;
  for (const auto& f : embedded_pages()) stored.insert(std::string(f.path));
  EXPECT_EQ(stored, keys);
}

TEST(PageStore, HasThePagesAndScriptsTheShellUsesWithTheirTypes) {
  // Each marker is text the file must contain, showing that the right file is stored behind the
  // key.
  const struct {
    const char* key;
    const char* mime;
    const char* marker;
  } expected[] = {
      {"/index.html", "text/html", "<title>MolavestraViza \xE2\x80\x94 Demarrage\xE2\x80\xA6</title>"},
      {"/diagnostic.html", "text/html", "<title>MolavestraViza - Diagnostic</title>"},
      {"/scripts/bridge.js", "text/javascript", "window.molavestra"},
      {"/scripts/links.js", "text/javascript", "_blank"},
      {"/scripts/webview2_transport.js", "text/javascript", "__molavestraTransport"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const auto page = find_page(e.key);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mime_type, e.mime);
    EXPECT_NE(page->text().find(e.marker), std::string_view::npos);
  }
}

TEST(PageStore, KnowsNoOtherKey) {
  const char* unknown[] = {
      "",
      "/",
      "index.html",   // keys are absolute
      "/INDEX.HTML",  // and case-sensitive
      "/index.html/",
      "/index.html?x=1",
      "//index.html",
      "/./index.html",
      "/../index.html",
      "/scripts/../index.html",
      "/bridge.js",  // scripts live under /scripts/
      "/scripts/",
      "/tests/splash.test.mjs",  // the tests are not shipped
      "/tests/package.json",
      "/CMakeLists.txt",
      "/page_store.h",
      "/embed_pages.cmake",
      "/main.js",
      "/style.css",
  };
  for (const char* key : unknown) {
    EXPECT_FALSE(find_page(key).has_value()) << '"' << key << '"';
  }
  // A key with an embedded NUL must not match its prefix.
  using namespace std::string_view_literals;
  // The sv literal keeps the NUL, giving a 13-character key that cannot equal the 11-character
  // "/index.html"; a plain C string would stop at the NUL.
  EXPECT_FALSE(find_page("/index.html\0x"sv).has_value());
}

TEST(PageStore, KeysAreSortedAndUnique) {
  const auto files = embedded_pages();
  ASSERT_FALSE(files.empty());
  // find_page's binary search depends on this order.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
  // On sorted keys any duplicate sits next to its twin, so adjacent_find finds every one.
  EXPECT_EQ(
      std::adjacent_find(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
      files.end());
}

}  // namespace
