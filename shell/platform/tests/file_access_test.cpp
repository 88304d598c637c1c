/*
 * Checks the platform's file helpers on real files in a temporary folder: whether a path exists,
 * writing that creates or empties a file, and a read-only file read in blocks or at an offset.
 * Names with non-ASCII UTF-8 characters check that such paths reach the system intact.
 */
#include "platform/file_access.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

TEST(FileAccess, PathExists) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  fs::create_directories(tmp / path_from_utf8("dossier \xC3\xA9 \xE4\xB8\xAD"));
  // A path below a missing folder or below a regular file is expected to give false, not an error.
  const std::pair<fs::path, bool> cases[] = {
      {tmp / "file", true},
      {tmp / path_from_utf8("dossier \xC3\xA9 \xE4\xB8\xAD"), true},
      {tmp / "missing", false},
      {tmp / "missing" / "below", false},
      {tmp / "file" / "below", false},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(utf8_from_path(path));
    EXPECT_EQ(path_exists(path), expected);
  }
}

TEST(FileAccess, WriteCreatesOrEmptiesTheFile) {
  test::TempDir tmp;
  const fs::path file = tmp / path_from_utf8("sonde \xE2\x9C\x93");
  ASSERT_TRUE(write_file_refusing_link(file, "first, longer"));
  EXPECT_EQ(test::read_file(file), "first, longer");
  // The second write is shorter, so an exact "ok" shows that the file is emptied before writing.
  ASSERT_TRUE(write_file_refusing_link(file, "ok"));
  EXPECT_EQ(test::read_file(file), "ok");

  fs::create_directories(tmp / "folder");
  EXPECT_FALSE(write_file_refusing_link(tmp / "folder", "x"));
  EXPECT_FALSE(write_file_refusing_link(tmp / "missing" / "file", "x"));
}

TEST(FileAccess, ReadsInBlocksAndAtOffsets) {
  test::TempDir tmp;
  const fs::path file = tmp / path_from_utf8("journal \xC3\xBC.log");
  test::write_file(file, "0123456789");
  auto opened = ReadOnlyFile::open(file);
  ASSERT_TRUE(opened) << opened.error();
  char buffer[16] = {};
  std::string all;
  // Over ten bytes, reads of 4 give 4, 4, 2 and then 0. That 0 means end of file, not failure, and
  // ends the loop.
  for (;;) {
    auto n = opened->read(buffer, 4);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    all.append(buffer, *n);
  }
  EXPECT_EQ(all, "0123456789");

  // At offset 6, only 4 bytes are left; at 20, past the end, the read still succeeds and returns
  // 0.
  auto at = opened->read_at(6, buffer, sizeof buffer);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buffer, *at), "6789");
  at = opened->read_at(20, buffer, sizeof buffer);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0u);

  // Another writer may go on while we read.
  {
    std::ofstream append(file, std::ios::binary | std::ios::app);
    append << "ab";
  }
  // The open handle sees the two bytes appended after it was opened, so its size is not fixed when
  // it opens.
  at = opened->read_at(10, buffer, sizeof buffer);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buffer, *at), "ab");
}

TEST(FileAccess, OpenRefusesFoldersAndMissingFiles) {
  test::TempDir tmp;
  EXPECT_FALSE(ReadOnlyFile::open(tmp.path()));
  EXPECT_FALSE(ReadOnlyFile::open(tmp / "missing"));
}

}  // namespace
}  // namespace molavestra
