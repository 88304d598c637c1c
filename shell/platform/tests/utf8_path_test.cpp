#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

#define FFFD "\xEF\xBF\xBD"

struct TextCase {
  const char* name;
  std::string in;
  std::string repaired;
};

const TextCase kTexts[] = {
    {"ascii", "Program Data", "Program Data"},
    {"accents", "Cabinet \xC3\xA9 \xC3\xBC", "Cabinet \xC3\xA9 \xC3\xBC"},
    {"outside any code page", "\xE4\xB8\xAD \xE2\x9C\x93 \xF0\x9F\xA6\xB7",
     "\xE4\xB8\xAD \xE2\x9C\x93 \xF0\x9F\xA6\xB7"},
    {"latin-1 byte", "caf\xE9", "caf" FFFD},
    {"lone continuation byte", "a\x80z", "a" FFFD "z"},
    {"truncated sequence at the end", "caf\xC3", "caf" FFFD},
    {"truncated three-byte sequence is one subsequence",
     "a\xE2\x9C"
     "b",
     "a" FFFD "b"},
    {"overlong slash is no separator",
     "a\xC0\xAF"
     "b",
     "a" FFFD FFFD "b"},
    {"encoded surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"bytes never valid", "\xFE\xFF", FFFD FFFD},
};

TEST(Utf8Text, RepairReplacesEachMaximalInvalidSubsequence) {
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_utf8(c.in), c.repaired);
  }
}

TEST(Utf8Path, TextComesBackAsRepaired) {
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);
    const fs::path path = path_from_utf8(c.in);
    EXPECT_EQ(utf8_from_path(path), c.repaired);
    // One name, whatever the bytes: nothing invalid becomes a separator.
    EXPECT_EQ(std::distance(path.begin(), path.end()), 1);
  }
}

// The name reaches the file system as the characters it spells, and the listing gives
// the same text back.
TEST(Utf8Path, NamesReachTheFileSystemUnchanged) {
  test::TempDir tmp;
  std::set<std::string> made;
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);
    if (c.in != c.repaired || c.in.find('/') != std::string::npos) continue;
    test::write_file(tmp.path() / path_from_utf8(c.in), c.name);
    made.insert(c.in);
  }
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(tmp.path())) listed.insert(utf8_from_path(entry.path().filename()));
  EXPECT_EQ(listed, made);
}

// Text that is not UTF-8 never names a file that exists under a neighbouring name (the
// Latin-1 reading, the name without the odd byte): it names the repaired text.
TEST(Utf8Path, InvalidTextNeverNamesAnotherExistingFile) {
  test::TempDir tmp;
  const std::string neighbours[] = {"caf\xC3\xA9", "caf", "cafe", "caf\xC3\x83\xC2\xA9"};
  for (const auto& name : neighbours) test::write_file(tmp.path() / path_from_utf8(name), "keep " + name);
  for (const std::string invalid : {"caf\xE9", "caf\xC3", "caf\xC3\xC3\xA9"}) {
    SCOPED_TRACE(repair_utf8(invalid));
    const fs::path path = tmp.path() / path_from_utf8(invalid);
    EXPECT_FALSE(fs::exists(path));
    test::write_file(path, "new");
    EXPECT_EQ(utf8_from_path(path.filename()), repair_utf8(invalid));
    fs::remove(path);
  }
  for (const auto& name : neighbours) EXPECT_EQ(test::read_file(tmp.path() / path_from_utf8(name)), "keep " + name);
}

}  // namespace
}  // namespace molavestra
