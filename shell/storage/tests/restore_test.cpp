// Restoring a backup in place of the working base.
#include "backups_fixture.h"

#include <algorithm>

namespace molavestra {
namespace {

using namespace test;

// Each restore builds a new supervisor over the shared processes_, so calls made through it pile
// up across restores within a test.
class RestoreTest : public BackupsTest {
 protected:
  std::expected<RestoreDone, std::string> restore(const RestoreSource& source) {
    const ServerSupervisor supervisor(layout_, processes_, sink());
    return restore_backup(supervisor, source, sink(), noon());
  }
  // query_one returns SQLite's error text when the query fails, so a wrong count shows its cause
  // in the failure.
  std::string rows() const { return query_one(layout_.database_path(), "SELECT count(*) FROM patients"); }
  bool stopped() const {
    // True once the fake has seen a kill_all of the server program.
    return std::ranges::count(processes_.calls(), std::string("kill_all ") + kServerProgramName) > 0;
  }
  // The name is avant-restauration- followed by noon's stamp.
  fs::path set_aside() const { return layout_.data_dir() / "avant-restauration-2026-03-10_12-00-00"; }

  test::FakeProcessControl processes_;
};

// The working base has 7 rows plus a -journal. The backups hold 3 rows, 5 rows, and the newest is
// damaged. Without a name, the damaged one is skipped, the 5-row backup is restored, and the old
// base goes aside together with its -journal.
TEST_F(RestoreTest, NewestSoundBackupReplacesTheBaseWhichIsKeptAsideWithItsCompanions) {
  make_database(layout_.database_path(), 7);
  write_file(with_suffix(layout_.database_path(), "-journal"), "");  // left by the server
  make_backup("2026-03-01_09-00-00", 3);
  make_backup("2026-03-02_09-00-00", 5);
  // damage overwrites 4 KiB at half the file's size, rounded down to a multiple of 4096.
  make_damaged_database(local_backup("2026-03-03_09-00-00") / "molavestra.db");  // newest, damaged
  const std::string old_base = read_file(layout_.database_path());

  auto done = restore(RestoreSource::from_argument(std::nullopt));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->source, local_backup("2026-03-02_09-00-00"));
  EXPECT_EQ(rows(), "5");
  ASSERT_EQ(done->set_aside, set_aside());
  EXPECT_EQ(names_in(*done->set_aside), (std::set<std::string>{"molavestra.db", "molavestra.db-journal"}));
  EXPECT_TRUE(read_file(set_aside() / "molavestra.db") == old_base);
  EXPECT_EQ(names_in(layout_.data_dir()),
            (std::set<std::string>{"molavestra.db", "avant-restauration-2026-03-10_12-00-00"}))
      << "no temporary file and no companion of the old base left beside the new one";
  EXPECT_FALSE(done->server_was_running);
  EXPECT_FALSE(stopped()) << "no server was running";
  EXPECT_EQ(lines_.back(), "Base restauree depuis " + utf8_from_path(done->source));

  // A second restore in the same second keeps both earlier bases.
  auto again = restore(RestoreSource::from_argument("2026-03-01_09-00-00"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows(), "3");
  // The first set-aside name is taken, so -2 is added, and the first folder still holds the 7-row
  // base.
  EXPECT_EQ(again->set_aside, layout_.data_dir() / "avant-restauration-2026-03-10_12-00-00-2");
  EXPECT_EQ(query_one(set_aside() / "molavestra.db", "SELECT count(*) FROM patients"), "7");
}

// In every case the server is running, with a 7-row base and a 3-row backup 03-01 in place. A
// refusal must change nothing in the data folder and must not stop the server.
TEST_F(RestoreTest, RefusedRestoresChangeNothing) {
  const fs::path elsewhere = base_ / "autre-pc";
  struct Case {
    const char* name;
    std::function<RestoreSource()> source;
    const char* says;
  };
  const Case cases[] = {
      {"damaged backup named",
       [&] {
         make_damaged_database(local_backup("2026-03-03_09-00-00") / "molavestra.db");
         return RestoreSource::from_argument("2026-03-03_09-00-00");
       },
       "Sauvegarde endommagee ("},
      {"unknown name", [] { return RestoreSource::from_argument("2020-01-01_00-00-00"); }, "Sauvegarde inconnue"},
      {"a name that climbs out",
       [&] {
         // Set as a local name directly, so that the name itself, with its .., reaches the lookup.
         RestoreSource source;
         source.kind = RestoreSource::Kind::local_name;
         source.name = "../data";
         return source;
       },
       "Sauvegarde inconnue : ../data"},
      {"copy under way",
       [&] {
         // A sound base in a folder named like a copy in progress must still be unknown by that
         // name.
         make_backup(".2026-03-04_09-00-00.copie-en-cours");
         return RestoreSource::from_argument(".2026-03-04_09-00-00.copie-en-cours");
       },
       "Sauvegarde inconnue"},
      {"no sound backup",
       [&] {
         // Removing the only sound backup leaves just the damaged one.
         fs::remove_all(local_backup("2026-03-01_09-00-00"));
         make_damaged_database(local_backup("2026-03-03_09-00-00") / "molavestra.db");
         return RestoreSource::from_argument(std::nullopt);
       },
       "Aucune sauvegarde saine a restaurer"},
      {"folder without a base",
       [&] {
         fs::create_directories(elsewhere);
         return RestoreSource::from_argument(utf8_from_path(elsewhere));
       },
       "Pas de base molavestra.db lisible"},
      {"missing folder", [&] { return RestoreSource::from_argument(utf8_from_path(elsewhere / "x")); },
       "Sauvegarde introuvable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp does not reset processes_, so its calls pile up over the cases. Since no case may stop
    // the server, the count stays at zero.
    SetUp();
    processes_.running = true;
    make_database(layout_.database_path(), 7);
    make_backup("2026-03-01_09-00-00", 3);
    const RestoreSource source = c.source();
    // Taken after c.source(), so the files a case plants are part of what must not change.
    const auto before = fingerprint(layout_.data_dir());
    auto done = restore(source);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.says), std::string::npos) << done.error();
    EXPECT_EQ(fingerprint(layout_.data_dir()), before);
    EXPECT_FALSE(stopped()) << "the server is not stopped for a restore that is refused";
  }
}

// The server is marked running, so the restore must stop it. Restarting fails because no Caddyfile
// exists, yet the restore itself succeeds and reports why the start failed.
TEST_F(RestoreTest, ServerIsStoppedAndStartedAgain) {
  make_database(layout_.database_path(), 7);
  make_backup("2026-03-01_09-00-00", 3);
  processes_.running = true;
  auto done = restore(RestoreSource::from_argument(std::nullopt));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->server_was_running);
  EXPECT_TRUE(stopped());
  // Started again; this installation has no server configuration, so the start fails:
  // the restore is still made, and says why.
  ASSERT_TRUE(done->server_start);
  EXPECT_NE(done->server_start->find("Caddyfile introuvable"), std::string::npos) << *done->server_start;
  EXPECT_EQ(rows(), "3");
  EXPECT_NE(std::ranges::find(lines_, "Serveur arrete."), lines_.end());
  EXPECT_NE(std::ranges::find(lines_, "Le serveur n'a pas redemarre : " + *done->server_start), lines_.end());
}

// refuse_stop makes the kill fail with Operation not permitted. The restore must then stop before
// touching any file.
TEST_F(RestoreTest, StopRefusedMeansNothingChanged) {
  make_database(layout_.database_path(), 7);
  make_backup("2026-03-01_09-00-00", 3);
  refuse_stop(processes_);
  const auto before = fingerprint(layout_.data_dir());
  auto done = restore(RestoreSource::from_argument(std::nullopt));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Arret du serveur impossible (Operation not permitted)")) << done.error();
  EXPECT_EQ(fingerprint(layout_.data_dir()), before);
}

// A base copied with its -wal from outside the backups. Its row count of 201 is reached only if
// the -wal's rows are applied. With no working base, nothing is set aside.
TEST_F(RestoreTest, BackupFromAnotherMachineWithItsWalIsRestoredWhole) {
  const fs::path other = base_ / "cle usb" / "2025-12-24_18-00-00";
  {
    // A copy of a base in WAL mode taken while it was written: rows in the -wal only.
    LiveDatabase live(base_ / "live" / "molavestra.db");
    // The checkpoint moves the 200 earlier rows into the main file, so the insert that follows is
    // held in the -wal.
    live.exec("PRAGMA wal_checkpoint(PASSIVE)");
    live.exec("INSERT INTO patients(nom) VALUES ('dans le wal')");
    fs::create_directories(other);
    fs::copy_file(base_ / "live" / "molavestra.db", other / "molavestra.db");
    fs::copy_file(base_ / "live" / "molavestra.db-wal", other / "molavestra.db-wal");
  }
  auto done = restore(RestoreSource::from_argument(utf8_from_path(other)));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->set_aside) << "no working base to keep";
  EXPECT_EQ(names_in(layout_.data_dir()), std::set<std::string>{"molavestra.db"}) << "the -wal written into it";
  // 200 rows from the main file plus the one from the -wal.
  EXPECT_EQ(rows(), "201");
  EXPECT_EQ(names_in(other), (std::set<std::string>{"molavestra.db", "molavestra.db-wal"})) << "source untouched";
}

}  // namespace
}  // namespace molavestra
