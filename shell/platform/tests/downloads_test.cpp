// Saving a download beside files that are already there: the numbered names, and the
// reservation that never touches an existing file and never gives one name twice.
#include "platform/download_names.h"
#include "platform/downloads_folder.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// The table fixes the rule: the number goes before the last extension, except that a .tar.gz or
// .tar.xz pair stays whole in any case ("archive.TAR.XZ" with 3 gives "archive (3).TAR.XZ"). A
// leading dot is no extension, so ".profile" takes the number at its end. An n of 0 leaves the
// name as it is, and a name already numbered gets a second number.
TEST(DownloadNames, NumberedAsBrowsersDo) {
  struct Case {
    const char* name;
    unsigned n;
    const char* expected;
  };
  const Case cases[] = {
      {"facture-2026-0002.pdf", 0, "facture-2026-0002.pdf"},
      {"facture-2026-0002.pdf", 1, "facture-2026-0002 (1).pdf"},
      {"facture-2026-0002.pdf", 12, "facture-2026-0002 (12).pdf"},
      {"x.pdf.exe", 1, "x.pdf (1).exe"},
      {"radio.PNG", 2, "radio (2).PNG"},
      {"releve", 1, "releve (1)"},
      {".profile", 1, ".profile (1)"},
      {"archive.tar.gz", 1, "archive (1).tar.gz"},
      {"archive.TAR.XZ", 3, "archive (3).TAR.XZ"},
      {"notes.gz", 1, "notes (1).gz"},
      {"facture (1).pdf", 1, "facture (1) (1).pdf"},
      {"a b & (c).pdf", 1, "a b & (c) (1).pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_from_path(numbered_file_name(path_from_utf8(c.name), c.n)), c.expected) << c.name << " " << c.n;
  }
  // Accents survive the numbering on every system.
  EXPECT_EQ(numbered_file_name(path_from_utf8("re\xC3\xA7u.pdf"), 1), path_from_utf8("re\xC3\xA7u (1).pdf"));
}

TEST(DownloadReservation, TakesTheFirstFreeNameAndLeavesEveryExistingFileAsItWas) {
  test::TempDir tmp;
  const fs::path name = "facture-2026-0002.pdf";

  // A free name is returned unchanged and an empty file is created under it, so that a later
  // reservation already finds the name taken.
  auto first = reserve_download_file(tmp.path(), name);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, tmp / name);
  EXPECT_EQ(fs::file_size(*first), 0u) << "an empty file the download replaces";

  // The first copy has been written; a second download of it, then the user's own file
  // with the next name, then a folder of the next one.
  test::write_file(tmp / name, "%PDF first copy");
  auto second = reserve_download_file(tmp.path(), name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, tmp / "facture-2026-0002 (1).pdf");
  test::write_file(*second, "second copy");
  // A folder under the next name counts as taken too, so the third reservation passes over (2) and
  // gets (3).
  fs::create_directories(tmp / "facture-2026-0002 (2).pdf");
  auto third = reserve_download_file(tmp.path(), name);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, tmp / "facture-2026-0002 (3).pdf");

  // Each entry that was already there is read back, to show that no reservation emptied or
  // replaced it.
  EXPECT_EQ(test::read_file(tmp / name), "%PDF first copy");
  EXPECT_EQ(test::read_file(*second), "second copy");
  EXPECT_TRUE(fs::is_directory(tmp / "facture-2026-0002 (2).pdf"));
}

TEST(DownloadReservation, ALinkOfThatNameIsTakenNeverFollowed) {
  test::TempDir tmp;
  test::write_file(tmp / "elsewhere" / "target.txt", "keep");
  std::error_code error;
  fs::create_symlink(tmp / "elsewhere" / "target.txt", tmp / "releve.pdf", error);
  fs::create_symlink(tmp / "elsewhere" / "missing.txt", tmp / "releve (1).pdf", error);
  // Where the system makes no symbolic link, the test is skipped rather than failed.
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  auto reserved = reserve_download_file(tmp.path(), "releve.pdf");
  ASSERT_TRUE(reserved) << reserved.error();
  // Both links count as taken, the dangling one too, so the reservation reaches (2). The checks
  // after it show that no file was written through either link.
  EXPECT_EQ(*reserved, tmp / "releve (2).pdf");
  EXPECT_EQ(test::read_file(tmp / "elsewhere" / "target.txt"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "missing.txt")) << "a dangling link must not create its target";
}

TEST(DownloadReservation, DownloadsAtOnceNeverShareAName) {
  test::TempDir tmp;
  constexpr int kDownloads = 16;
  std::vector<fs::path> names(kDownloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i) {
    // Each thread writes only its own slot, so the vector needs no lock; a failed reservation
    // leaves its slot as an empty path.
    threads.emplace_back([&, i] {
      if (auto reserved = reserve_download_file(tmp.path(), "radio.png")) names[i] = *reserved;
    });
  }
  for (auto& thread : threads) thread.join();
  const std::set<fs::path> distinct(names.begin(), names.end());
  // Sixteen slots and sixteen distinct values mean that no two threads got the same name.
  EXPECT_EQ(distinct.size(), names.size());
  // An empty path would mean that some reservation failed, so this catches a failure as well as a
  // shared name.
  EXPECT_FALSE(distinct.contains(fs::path()));
}

TEST(DownloadReservation, AFolderThatTakesNoFileIsAFrenchMessage) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  // Neither a missing folder nor a regular file can take a new file. Both must fail with the
  // French text, and the file used as a folder keeps its content.
  for (const fs::path& folder : {tmp / "missing", tmp / "file"}) {
    auto reserved = reserve_download_file(folder, "facture.pdf");
    ASSERT_FALSE(reserved) << utf8_from_path(folder);
    EXPECT_TRUE(reserved.error().starts_with("Impossible de creer ")) << reserved.error();
  }
  EXPECT_EQ(test::read_file(tmp / "file"), "x");
}

}  // namespace
}  // namespace molavestra
