// The backup listing: local and external backups newest first, each checked without
// writing anything, the working base's quick check and the warnings.
#include "backups_fixture.h"

#include <nlohmann/json.hpp>

namespace molavestra {
namespace {

using namespace test;

using namespace std::chrono_literals;

// Only the exact shape of a stamp with a real month and an hour below 24 counts as a date; a space
// for the underscore, a missing digit or a trailing character leaves the name undated.
TEST(BackupTime, OnlyTheTimeStampShapeIsADate) {
  struct Case {
    const char* name;
    bool date;
  };
  const Case cases[] = {
      {"2026-03-10_12-00-00", true},
      {"1999-12-31_23-59-59", true},
      {"2026-13-10_12-00-00", false},
      {"2026-03-10_24-00-00", false},
      {"2026-03-10 12-00-00", false},
      {"2026-03-10_12-00-0", false},
      {"archive", false},
      {"", false},
      {"2026-03-10_12-00-00x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_moment(c.name).has_value(), c.date) << c.name;
  // Stamps one second apart give moments one second apart, so an age is a plain subtraction of two
  // moments.
  EXPECT_EQ(*backup_moment("2026-03-10_12-00-01") - *backup_moment("2026-03-10_12-00-00"), 1s);
  // Formatting a parsed moment with kStamp gives the same name back, zero-padded fields included.
  EXPECT_EQ(format_local_time(*backup_moment("2026-03-10_08-05-09"), kStamp), "2026-03-10_08-05-09");
}

// Six entries are set up: one sound backup, one damaged, one folder without a base, one undated
// folder, one hidden copy under way and one plain file; only the four folders that are not a copy
// under way are expected in the listing.
TEST_F(BackupsTest, ListingIsNewestFirstWithEachBackupChecked) {
  make_backup("2026-03-01_09-00-00");
  make_damaged_database(local_backup("2026-03-09_18-30-00") / "molavestra.db");
  fs::create_directories(local_backup("2026-03-05_10-00-00"));  // no base in it
  make_backup("archive");
  make_backup(".2026-03-10_11-00-00.copie-en-cours");  // a copy under way is no backup
  write_file(layout_.backups_dir() / "notes.txt", "not a folder");
  // The whole backups folder is fingerprinted before the listing, to show afterwards that opening
  // and checking each base made or changed no file.
  const auto before = fingerprint(layout_.backups_dir());

  // The expected ages put noon() at 2026-03-10 12:00:00: the damaged backup of 2026-03-09 18:30 is
  // 17 h 30 min old, and the one of 2026-03-01 09:00 is 9 days and 3 hours old.
  const BackupState state = collect_backup_state(layout_, noon());
  ASSERT_FALSE(state.local.unreachable);
  std::vector<std::string> names;
  for (const auto& entry : state.local.backups) names.push_back(entry.name);
  // Dated backups come newest first; the undated archive comes after all of them.
  EXPECT_EQ(names,
            (std::vector<std::string>{"2026-03-09_18-30-00", "2026-03-05_10-00-00", "2026-03-01_09-00-00", "archive"}));
  const auto& damaged = state.local.backups[0];
  EXPECT_EQ(damaged.check.verdict, BaseCheck::Verdict::damaged);
  EXPECT_FALSE(damaged.check.finding.empty());
  EXPECT_EQ(damaged.size, fs::file_size(local_backup(damaged.name) / "molavestra.db"));
  EXPECT_EQ(damaged.date, "2026-03-09 18:30:00");
  EXPECT_EQ(damaged.age_seconds, 17 * 3600 + 30 * 60);
  // A folder with no molavestra.db is still listed, with the verdict absent, rather than skipped.
  EXPECT_EQ(state.local.backups[1].check.verdict, BaseCheck::Verdict::absent);
  EXPECT_TRUE(state.local.backups[2].check.sound());
  EXPECT_FALSE(state.local.backups[3].date);
  // The newest sound backup passes over the damaged and the empty folders and lands on the oldest
  // dated one.
  ASSERT_NE(state.local.newest_sound(), nullptr);
  EXPECT_EQ(state.local.newest_sound()->name, "2026-03-01_09-00-00");
  EXPECT_EQ(fingerprint(layout_.backups_dir()), before) << "checking wrote nothing into the backups";

  // The JSON keys are French; a destination never set gives configuree false, and no record of an
  // external copy gives null.
  const auto json = nlohmann::json::parse(backup_state_to_json(state));
  EXPECT_EQ(json["locales"]["derniere_saine"], "2026-03-01_09-00-00");
  EXPECT_EQ(json["locales"]["age_derniere_saine_secondes"], (9 * 24 + 3) * 3600);
  EXPECT_EQ(json["locales"]["sauvegardes"][0]["saine"], false);
  EXPECT_EQ(json["locales"]["sauvegardes"][0]["etat"], "endommagee");
  EXPECT_EQ(json["externes"]["configuree"], false);
  EXPECT_TRUE(json["derniere_copie_externe"].is_null());
  // No working database was made in this test, so the base is reported as absente.
  EXPECT_EQ(json["base"]["etat"], "absente");
  // The age is said in whole days: 9 days and 3 hours becomes 9 jours.
  EXPECT_TRUE(has_warning(state, "Aucune sauvegarde saine depuis 9 jours (la derniere : 2026-03-01_09-00-00)."));
}

// Each case builds one situation and checks, by substring, which warning fragments must appear and
// which must not.
TEST_F(BackupsTest, WarningsSayWhatIsMissing) {
  const fs::path usb = base_ / "usb";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> warned;    // parts of warnings that must be there
    std::vector<std::string> unwarned;  // and that must not
  };
  // With noon() at 2026-03-10 12:00, a backup of 2026-03-04 13:00 is 5 days 23 h old and draws no
  // warning; one of 2026-03-02 08:00 is 8 days 4 h old and is warned as 8 jours; the external copy
  // of 2026-02-01 08:00 is 37 days 4 h old, after February's 28 days.
  const Case cases[] = {
      {"nothing at all", [] {}, {"Aucune sauvegarde saine sur cette machine."}, {"copie externe"}},
      {"a recent sound backup, no destination",
       [&] { make_backup("2026-03-10_08-00-00"); },
       {},
       {"Aucune", "copie externe"}},
      {"sound backup 6 days old", [&] { make_backup("2026-03-04_13-00-00"); }, {}, {"Aucune"}},
      {"sound backup 8 days old", [&] { make_backup("2026-03-02_08-00-00"); }, {"depuis 8 jours"}, {}},
      {"destination set but missing",
       [&] {
         make_backup("2026-03-10_08-00-00");
         set_external(base_ / "debranche");
       },
       {"Copie externe inaccessible (" + utf8_from_path(base_ / "debranche") + ")"},
       {"Aucune sauvegarde saine"}},
      {"destination with an old copy only",
       [&] {
         make_backup("2026-03-10_08-00-00");
         make_backup("2026-02-01_08-00-00", 10, usb);
         set_external(usb);
       },
       {"Aucune copie externe saine depuis 37 jours"},
       {}},
      {"destination empty",
       [&] {
         make_backup("2026-03-10_08-00-00");
         fs::create_directories(usb);
         set_external(usb);
       },
       {"Aucune copie externe saine dans"},
       {}},
      {"last copy failed",
       [&] {
         make_backup("2026-03-10_08-00-00");
         make_backup("2026-03-09_08-00-00", 10, usb);
         set_external(usb);
         // The failed copy record is written directly, with its moment, the failure flag, the
         // backup folder and the system's reason; the expected warning quotes both the moment and
         // the reason.
         ASSERT_TRUE(write_external_copy_record(
             layout_, {"2026-03-10 08:00:01", false, "2026-03-10_08-00-00", "No space left on device"}));
       },
       {"Derniere copie externe impossible (2026-03-10 08:00:01) : No space left on device"},
       {"inaccessible"}},
      {"settings unreadable",
       [&] {
         make_backup("2026-03-10_08-00-00");
         // A line that is not cle=valeur makes the settings unreadable; the listing still
         // completes and reports this as a warning.
         write_file(layout_.program_data_root() / "sauvegardes.conf", "n'importe quoi\n");
       },
       {"Reglages des sauvegardes illisibles"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test body, so the fixture's SetUp runs once per case before that case
    // makes its files.
    SetUp();
    fs::create_directories(layout_.program_data_root());
    c.make();
    const BackupState state = collect_backup_state(layout_, noon());
    for (const auto& part : c.warned) EXPECT_TRUE(has_warning(state, part)) << part;
    for (const auto& part : c.unwarned) EXPECT_FALSE(has_warning(state, part)) << part;
    // Every warning fragment must also reach the plain-text rendering, not only the state's list.
    const std::string text = backup_state_to_text(state);
    for (const auto& part : c.warned) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

// The backup of 03-04 is damaged, so the newest sound one, 2026-03-03_08-00-00, is the one the
// first warning offers to restore.
TEST_F(BackupsTest, DamagedWorkingBaseIsSaidFirstWithTheBackupToRestore) {
  make_damaged_database(layout_.database_path());
  make_backup("2026-03-02_08-00-00");
  make_backup("2026-03-03_08-00-00");
  make_damaged_database(local_backup("2026-03-04_08-00-00") / "molavestra.db");

  const BackupState state = collect_backup_state(layout_, noon());
  EXPECT_EQ(state.working.verdict, BaseCheck::Verdict::damaged);
  // The damaged working base must lead the warnings, ahead of any warning about backups.
  ASSERT_GE(state.warnings.size(), 2u);
  EXPECT_TRUE(state.warnings[0].starts_with("La base de donnees en service est endommagee (")) << state.warnings[0];
  EXPECT_NE(state.warnings[0].find("2026-03-03_08-00-00"), std::string::npos) << state.warnings[0];
  EXPECT_NE(state.warnings[0].find("Restaurer cette sauvegarde"), std::string::npos);
  // In the text rendering each warning carries the prefix "Attention : ", and the damaged base
  // still comes first.
  EXPECT_TRUE(backup_state_to_text(state).starts_with("Attention : La base de donnees en service est endommagee"));
}

// Checking the working base must open it without creating a -wal, -shm or journal file beside it,
// whatever state the base is in.
TEST_F(BackupsTest, WorkingBaseCheckWritesNothingBesideIt) {
  struct Case {
    const char* name;
    std::function<void()> make;
    BaseCheck::Verdict verdict;
  };
  const fs::path database = layout_.database_path();
  // The WAL case builds a LiveDatabase and destroys it inside the lambda, so no connection is left
  // open; 8192 bytes of 'x' have no SQLite header and must be judged damaged.
  const Case cases[] = {
      {"rollback journal", [&] { make_database(database); }, BaseCheck::Verdict::sound},
      {"WAL, nobody has it open", [&] { LiveDatabase closed(database); }, BaseCheck::Verdict::sound},
      {"no base", [] {}, BaseCheck::Verdict::absent},
      {"not a base", [&] { write_file(database, std::string(8192, 'x')); }, BaseCheck::Verdict::damaged},
  };
  // For each case the data folder is fingerprinted after the base is made and before the check, so
  // only the check's own effects could change it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::create_directories(layout_.data_dir());
    c.make();
    const auto before = fingerprint(layout_.data_dir());
    const BaseCheck check = check_working_base(layout_);
    EXPECT_EQ(check.verdict, c.verdict) << check.finding;
    EXPECT_EQ(fingerprint(layout_.data_dir()), before) << "no -wal, -shm or journal made or changed";
  }
}

// The callback receives the side (locale or externe), a 1-based position, the count on that side
// and the folder name; local backups come first, newest first, then the external ones.
TEST_F(BackupsTest, ProgressNamesEachBackupAsItIsChecked) {
  make_backup("2026-03-01_09-00-00");
  make_backup("2026-03-02_09-00-00");
  const fs::path usb = base_ / "usb";
  // The destination gets its own backup under the same stamp, counted on its own side as 1/1.
  make_backup("2026-03-02_09-00-00", 10, usb);
  set_external(usb);
  std::vector<std::string> seen;
  (void)collect_backup_state(layout_, noon(),
                             [&](std::string_view side, std::size_t at, std::size_t count, std::string_view name) {
                               seen.push_back(std::string(side) + " " + std::to_string(at) + "/" +
                                              std::to_string(count) + " " + std::string(name));
                             });
  EXPECT_EQ(seen, (std::vector<std::string>{"locale 1/2 2026-03-02_09-00-00", "locale 2/2 2026-03-01_09-00-00",
                                            "externe 1/1 2026-03-02_09-00-00"}));
}

}  // namespace
}  // namespace molavestra
