// Symbolic links on Windows: refused in the place of the probe file and of a folder to
// make, reported as links. Where the system does not let this user make links (or, as
// Wine, makes none), the cases are skipped.
#include "platform/file_access.h"
#include "platform/open_folder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

bool make_link(const fs::path& link, const fs::path& target, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
}

TEST(Win32Links, ALinkIsNeitherFollowedNorEmptied) {
  test::TempDir tmp;
  test::write_file(tmp / "precious", "keep me");
  fs::create_directories(tmp / "elsewhere");
  if (!make_link(tmp / "file-link", tmp / "precious", false) ||
      !make_link(tmp / "folder-link", tmp / "elsewhere", true)) {
    GTEST_SKIP() << "no symbolic links for this user here";
  }
  // Wine answers success and makes nothing.
  const DWORD attributes = GetFileAttributesW((tmp / "file-link").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no link was made, although the system said so";
  }
  EXPECT_FALSE(write_file_refusing_link(tmp / "file-link", "x"));
  EXPECT_EQ(test::read_file(tmp / "precious"), "keep me");

  auto held = OpenFolder::open(tmp.path());
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->kind("file-link"), OpenFolder::Kind::link);
  EXPECT_EQ(held->kind("folder-link"), OpenFolder::Kind::link);
  EXPECT_EQ(held->kind("precious"), OpenFolder::Kind::file);
  EXPECT_FALSE(held->make_folder("folder-link"));
  EXPECT_FALSE(held->copy_file_in(tmp / "precious", "file-link"));
  EXPECT_FALSE(held->flush_file("file-link"));
  EXPECT_FALSE(held->copy_file_in(tmp / "file-link", "copy")) << "a link as the source is not followed";
  EXPECT_EQ(held->kind("copy"), OpenFolder::Kind::absent);

  test::write_file(tmp / "elsewhere" / "inside", "kept");
  ASSERT_TRUE(held->remove_tree("folder-link"));
  ASSERT_TRUE(held->remove_file("file-link"));
  EXPECT_EQ(test::read_file(tmp / "elsewhere" / "inside"), "kept");
  EXPECT_EQ(test::read_file(tmp / "precious"), "keep me");
  EXPECT_EQ(held->kind("folder-link"), OpenFolder::Kind::absent);
}

}  // namespace
}  // namespace molavestra
