// Copies of the backups off the machine.
#include "backups_fixture.h"

namespace molavestra {
namespace {

using namespace test;

// With no destination set, the outcome is not_configured, no line is written and no copy record
// exists.
TEST_F(BackupsTest, NoDestinationSetMeansNothingDoneAndNothingSaid) {
  const fs::path made = make_backup("2026-03-10_12-00-00");
  const ExternalCopy copy = copy_backup_off_machine(layout_, made, sink(), noon());
  EXPECT_EQ(copy.outcome, ExternalCopy::Outcome::not_configured);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(read_external_copy_record(layout_));
}

// The destination's name holds a space and an accent. A partial folder left by an interrupted copy
// must be gone afterwards, and equal fingerprints require the empty -wal to be copied too.
TEST_F(BackupsTest, CopyOffTheMachineKeepsTheLayoutAndIsChecked) {
  const fs::path usb = base_ / u8"NAS cabinet é";
  fs::create_directories(usb);
  set_external(usb);
  const fs::path made = make_backup("2026-03-10_12-00-00", 500);
  write_file(made / "molavestra.db-wal", "");  // an empty -wal is copied as it is
  // Left by a copy cut short (an unplugged disk).
  write_file(usb / ".2026-03-09_12-00-00.copie-en-cours" / "molavestra.db", "partial");

  const ExternalCopy copy = copy_backup_off_machine(layout_, made, sink(), noon());
  ASSERT_EQ(copy.outcome, ExternalCopy::Outcome::copied) << copy.reason;
  EXPECT_EQ(copy.folder, usb / "2026-03-10_12-00-00");
  EXPECT_EQ(fingerprint(copy.folder), fingerprint(made));
  EXPECT_EQ(names_in(usb), std::set<std::string>{"2026-03-10_12-00-00"}) << "no partial folder left";
  // The only line written names the new folder, converted to UTF-8.
  EXPECT_EQ(lines_, std::vector<std::string>{"[backup] copie externe creee : " + utf8_from_path(copy.folder)});
  auto record = read_external_copy_record(layout_);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->succeeded);
  // The record keeps the folder's name, not its full path.
  EXPECT_EQ(record->folder, "2026-03-10_12-00-00");

  // The same backup again (a second backup in the same second) replaces the copy.
  fs::remove(made / "molavestra.db-wal");
  // The -wal is gone from the local backup now. Equal fingerprints therefore mean that the earlier
  // copy's -wal was not left in the replaced folder.
  const ExternalCopy again = copy_backup_off_machine(layout_, made, sink(), noon());
  ASSERT_EQ(again.outcome, ExternalCopy::Outcome::copied) << again.reason;
  EXPECT_EQ(fingerprint(again.folder), fingerprint(made));
}

// The 30 old stamped folders plus the new copy make 31 candidates. The oldest,
// 2022-01-01_00-00-10, is removed. archive and the future name are not candidates, so they are
// kept and count for nothing.
TEST_F(BackupsTest, CopiesOffTheMachineArePrunedByTheLocalRule) {
  const fs::path usb = base_ / "usb";
  make_old_backups(usb);
  fs::create_directories(usb / "archive");
  // Planted with a name in the future: never a candidate, so it pushes nothing out.
  fs::create_directories(usb / "2099-01-01_00-00-00");
  set_external(usb);
  const fs::path made = make_backup("2026-03-10_12-00-00");
  ASSERT_EQ(copy_backup_off_machine(layout_, made, sink(), noon()).outcome, ExternalCopy::Outcome::copied);
  auto names = names_in(usb);
  EXPECT_EQ(names.size(), kBackupsKept + 2) << "the 30 newest time stamps, archive and the future name";
  EXPECT_TRUE(names.contains("2026-03-10_12-00-00"));
  EXPECT_TRUE(names.contains("archive"));
  EXPECT_TRUE(names.contains("2099-01-01_00-00-00"));
  EXPECT_FALSE(names.contains("2022-01-01_00-00-10")) << "oldest first";
  EXPECT_TRUE(names.contains("2022-01-01_00-00-11"));
}

// Two unusable destinations, a missing folder and a regular file. Each must give a failed outcome,
// one line naming the destination, an untouched local backup, and a state warning that carries the
// copy's reason.
TEST_F(BackupsTest, UnusableDestinationIsOneLineAndTheStateSaysSo) {
  struct Case {
    const char* name;
    std::function<fs::path()> destination;
    const char* says;
  };
  const Case cases[] = {
      {"missing", [&] { return base_ / "debranche"; }, "debranche"},
      {"a file",
       [&] {
         write_file(base_ / "fichier", "x");
         return base_ / "fichier";
       },
       "fichier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp empties the temporary folder, so the file made by an earlier case is gone.
    SetUp();
    const fs::path made = make_backup("2026-03-10_12-00-00");
    const fs::path destination = c.destination();
    set_external(destination);
    const auto local_before = fingerprint(made);

    const ExternalCopy copy = copy_backup_off_machine(layout_, made, sink(), noon());
    EXPECT_EQ(copy.outcome, ExternalCopy::Outcome::failed);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("[backup] copie externe impossible : ")) << lines_[0];
    EXPECT_NE(lines_[0].find(c.says), std::string::npos) << lines_[0];
    EXPECT_EQ(fingerprint(made), local_before) << "the local backup is left as it is";

    const BackupState state = collect_backup_state(layout_, noon());
    EXPECT_TRUE(has_warning(state, "Derniere copie externe impossible (")) << testing::PrintToString(state.warnings);
    EXPECT_TRUE(has_warning(state, copy.reason));
  }
}

// A relative destination in the settings file makes the settings unreadable. The copy then fails
// with a line instead of passing as not configured.
TEST_F(BackupsTest, UnreadableSettingsAreAFailedCopyNotASilentOne) {
  const fs::path made = make_backup("2026-03-10_12-00-00");
  fs::create_directories(layout_.program_data_root());
  write_file(layout_.program_data_root() / "sauvegardes.conf", "copie_externe=relatif\n");
  const ExternalCopy copy = copy_backup_off_machine(layout_, made, sink(), noon());
  EXPECT_EQ(copy.outcome, ExternalCopy::Outcome::failed);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("Reglages des sauvegardes illisibles"), std::string::npos) << lines_[0];
}

}  // namespace
}  // namespace molavestra
