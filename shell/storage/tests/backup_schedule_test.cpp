// One backup at a time (the quit's the last), and the automatic backup while the
// program runs: its time stamps, when it is due, one look on real files, and the
// looks that follow on the runtime's timers.
#include "storage/automatic_backup.h"
#include "storage/backup_coordinator.h"
#include "storage_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace molavestra {
namespace {

using namespace test;
using namespace std::chrono_literals;
using std::chrono::seconds;

// Lines written from any thread.
struct Lines {
  // Guards lines: the sink can be called from the runtime's threads while the test reads.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink captures this, so the Lines object must outlive every copy of the sink it hands out.
  LineSink sink() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Returns a snapshot taken under the lock, so the test can inspect the lines while writers may
  // still append.
  std::vector<std::string> copy() {
    const std::lock_guard lock(mutex);
    return lines;
  }
};

// ---- the coordinator

TEST(BackupCoordinator, TheFirstQuitWinsAndEndsTheAutomaticBackups) {
  // A turn converts to true only when it got the automatic-backup slot, and it holds that slot for
  // as long as it lives.
  BackupCoordinator coordinator;
  EXPECT_FALSE(coordinator.quit_begun());
  {
    const AutomaticBackupTurn turn(coordinator);
    EXPECT_TRUE(turn);
    // While the first turn lives, a second turn on the same coordinator is refused.
    EXPECT_FALSE(AutomaticBackupTurn(coordinator)) << "two automatic backups at once";
  }
  // The first turn was destroyed at the end of the block, which released the slot.
  EXPECT_TRUE(AutomaticBackupTurn(coordinator)) << "the turn comes back once the backup ended";

  // Only the first begin_quit returns true; from then on no automatic turn is granted.
  EXPECT_TRUE(coordinator.begin_quit());
  EXPECT_FALSE(coordinator.begin_quit()) << "a second quit request";
  EXPECT_TRUE(coordinator.quit_begun());
  EXPECT_FALSE(AutomaticBackupTurn(coordinator)) << "an automatic backup after the quit began";
  // With no turn held, wait_for_automatic returns immediately.
  coordinator.wait_for_automatic();  // none under way: returns at once
}

TEST(BackupCoordinator, OnlyOneOfManySimultaneousQuitRequestsRuns) {
  BackupCoordinator coordinator;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  // Eight threads race on begin_quit; the atomic counter records how many were told they won, and
  // that must be exactly one.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += coordinator.begin_quit() ? 1 : 0; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(BackupCoordinator, TheQuitWaitsForTheAutomaticBackupUnderWay) {
  BackupCoordinator coordinator;
  // The turn is kept in an optional so the test can release it at a chosen moment with reset.
  std::optional<AutomaticBackupTurn> turn;
  turn.emplace(coordinator);
  ASSERT_TRUE(*turn);
  ASSERT_TRUE(coordinator.begin_quit());
  std::atomic<bool> waited = false;
  std::thread quit([&] {
    coordinator.wait_for_automatic();
    waited = true;
  });
  // The 100 ms pause gives the quit thread time to go on if it were not blocked; the check only
  // shows it has not returned within that time.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited) << "the quit went on while the automatic backup ran";
  // Releasing the turn must unblock wait_for_automatic, which lets join return.
  turn.reset();
  quit.join();
  EXPECT_TRUE(waited);
}

// ---- the quit sequence under the coordinator

TEST_F(StorageTest, ASecondQuitRequestStartsNothing) {
  make_database(layout_.database_path());
  std::vector<std::string> events;
  test::FakeProcessControl processes(events);
  FakeExit exit;
  exit.events = &events;
  ServerSupervisor supervisor(layout_, processes);
  TaskRuntime runtime(1, 1);
  BackupCoordinator coordinator;
  // Taking the quit first makes the next quit_with_backup call a second request: it must stop no
  // server, make no backup and not exit.
  ASSERT_TRUE(coordinator.begin_quit());  // a quit sequence already runs
  quit_with_backup(
      supervisor, runtime, exit, [&](std::string_view line) { events.emplace_back(line); }, &coordinator);
  EXPECT_TRUE(events.empty()) << "no stop, no backup, no exit: " << ::testing::PrintToString(events);
  // The second request does not even create the backups folder.
  EXPECT_FALSE(fs::exists(layout_.backups_dir()));
}

TEST_F(StorageTest, TheQuitBacksUpAfterTheAutomaticBackupUnderWayAndRunsTheHookOnce) {
  make_database(layout_.database_path());
  std::vector<std::string> calls;
  test::FakeProcessControl processes(calls);
  std::vector<std::string> exits;
  FakeExit exit;
  exit.events = &exits;
  ServerSupervisor supervisor(layout_, processes);
  TaskRuntime runtime(1, 1);
  BackupCoordinator coordinator;
  Lines lines;
  std::vector<fs::path> hooked;

  // A turn held by the test stands for an automatic backup under way when the quit is asked for.
  std::optional<AutomaticBackupTurn> automatic;
  automatic.emplace(coordinator);
  std::thread quit([&] {
    // The quit runs on its own thread because it blocks until the automatic turn is released.
    quit_with_backup(supervisor, runtime, exit, lines.sink(), &coordinator,
                     [&](const fs::path& folder) { hooked.push_back(folder); });
  });
  std::this_thread::sleep_for(1500ms);  // past the 800 ms pause
  // No line yet means the quit's backup did not start while the turn was held.
  EXPECT_TRUE(lines.copy().empty()) << "the quit backed up while the automatic backup ran";
  // Releasing the turn lets the quit take its backup, run the hook once and exit.
  automatic.reset();
  quit.join();

  const auto written = lines.copy();
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(hooked.size(), 1u);
  // The hook receives the same folder that the line names.
  EXPECT_EQ(written[0], "[backup] sauvegarde creee : " + utf8_from_path(hooked[0]));
  EXPECT_EQ(exits, std::vector<std::string>{"exit 0"});
  // After the quit's backup no automatic turn is granted, so the quit's backup stays the last one.
  EXPECT_FALSE(AutomaticBackupTurn(coordinator)) << "an automatic backup after the quit's";
}

// No database is made in this test, so the quit's backup fails; the hook must not run, yet exit 0
// is still the last event.
TEST_F(StorageTest, NoHookAfterAFailedQuitBackup) {
  std::vector<std::string> events;
  test::FakeProcessControl processes(events);
  FakeExit exit;
  exit.events = &events;
  ServerSupervisor supervisor(layout_, processes);
  TaskRuntime runtime(1, 1);
  BackupCoordinator coordinator;
  bool hooked = false;
  quit_with_backup(
      supervisor, runtime, exit, [&](std::string_view line) { events.emplace_back(line); }, &coordinator,
      [&](const fs::path&) { hooked = true; });
  EXPECT_FALSE(hooked);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "exit 0");
}

// ---- time stamps and when a backup is due

TEST(BackupStamp, OnlyWholeTimeStampsAreBackups) {
  struct Case {
    const char* name;
    bool stamp;
  };
  // Stamps are checked as calendar moments, not only by their shape: 29 February counts only in a
  // leap year, and 31 April is refused.
  const Case cases[] = {
      {"2024-03-07_18-05-09", true},
      {"2024-02-29_00-00-00", true},  // leap day
      {"1999-12-31_23-59-59", true},
      {"2023-02-29_00-00-00", false},  // no such day
      {"2024-13-01_00-00-00", false},
      {"2024-00-10_00-00-00", false},
      {"2024-04-31_00-00-00", false},
      {"2024-03-07_24-00-00", false},
      {"2024-03-07_18-60-00", false},
      {"2024-03-07_18-05-60", false},
      {"2024-03-07 18-05-09", false},
      {"2024-03-07_18:05:09", false},
      {"2024-03-07_18-05-09-copie", false},
      {"2024-03-07_18-05-9", false},
      {"2024-3-07_18-05-09", false},
      {"+024-03-07_18-05-09", false},
      {"archive", false},
      {"0000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_stamp_seconds(c.name).has_value(), c.stamp) << c.name;
  }
  auto at = [](const char* name) { return *backup_stamp_seconds(name); };
  // Stamps subtract to exact durations: one day; one second across the new year; and 48 h from 28
  // February to 1 March 2024, because of the 29th.
  EXPECT_EQ(at("2024-03-08_18-05-09") - at("2024-03-07_18-05-09"), 24h);
  EXPECT_EQ(at("2025-01-01_00-00-00") - at("2024-12-31_23-59-59"), 1s);
  EXPECT_EQ(at("2024-03-01_00-00-00") - at("2024-02-28_00-00-00"), 48h) << "leap year";
}

// time_until_backup_due returns the interval minus the newest backup's age, never less than zero.
TEST(BackupStamp, WhenTheNextAutomaticBackupIsDue) {
  struct Case {
    const char* what;
    std::optional<std::string> newest;
    seconds wait;
  };
  const std::string now = "2026-06-10_12-00-00";
  // Worked: a newest backup at 07:00 with now at 12:00 is 5 h old, so the wait is 24 h - 5 h = 19
  // h; at 12:00 the day before, the age equals the interval and the wait is 0; a stamp two days
  // ahead, as after the clock was set back, waits a full interval; an unparseable name counts as
  // no backup at all.
  const Case cases[] = {
      {"no backup yet", std::nullopt, 0s},
      {"made 5 h ago", "2026-06-10_07-00-00", 19h},
      {"made a second ago", "2026-06-10_11-59-59", 24h - 1s},
      {"made just now", now, 24h},
      {"exactly 24 h old", "2026-06-09_12-00-00", 0s},
      {"older than 24 h", "2026-05-01_08-30-00", 0s},
      {"from the future (clock set back)", "2026-06-12_12-00-00", 24h},
      {"not a time stamp", "archive", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_until_backup_due(c.newest, now, 24h), c.wait) << c.what;
  }
  // With a 3 s interval and a newest backup 2 s old, the wait is 3 s - 2 s = 1 s.
  EXPECT_EQ(time_until_backup_due("2026-06-10_11-59-58", now, 3s), 1s) << "a short interval";
}

// Two folders with valid stamps compete with an undated folder, a stamp with a suffix, an
// impossible date and a file named like a stamp; only a folder with a whole, valid stamp counts.
TEST_F(StorageTest, NewestBackupIsTheGreatestTimeStampedFolder) {
  const fs::path backups = layout_.backups_dir();
  // A missing folder and an empty one both give no stamp, not an error.
  EXPECT_EQ(newest_backup_stamp(backups), std::nullopt) << "no backups folder";
  fs::create_directories(backups);
  EXPECT_EQ(newest_backup_stamp(backups), std::nullopt) << "an empty backups folder";

  for (const char* folder :
       {"2024-03-07_18-05-09", "2024-03-08_01-00-00", "archive", "2099-01-01_00-00-00-copie", "9999-99-99_99-99-99"}) {
    fs::create_directories(backups / folder);
  }
  write_file(backups / "2030-01-01_00-00-00", "a file, not a backup");
  // The file named for 2030 is passed over because it is not a folder, which leaves
  // 2024-03-08_01-00-00 as the greatest.
  EXPECT_EQ(newest_backup_stamp(backups), "2024-03-08_01-00-00");
}

// ---- one look on real files

class AutomaticRoundTest : public StorageTest {
 protected:
  // A fixed local moment far from any change of clock time.
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2026) / 6 / 10) + 12h;
  // Gives the folder name that a backup taken `ago` before now_ would have, formatted in local
  // time like the real stamps.
  std::string stamp(std::chrono::system_clock::duration ago) const { return format_local_time(now_ - ago, kStamp); }
};

// Each case calls automatic_backup_round once at the fixed now_ and checks the returned wait, the
// single line, the new folder and the hook calls.
TEST_F(AutomaticRoundTest, LookOutcomes) {
  enum class Base { live, none, damaged };
  struct Case {
    const char* what;
    Base base;
    std::optional<std::chrono::hours> newest_age;  // an earlier backup of that age
    std::string line_prefix;                       // empty: no backup, no line
    bool hook;
    seconds next;
  };
  // A newest backup 5 h old is not yet due: nothing is made, and the next look comes in 24 h - 5 h
  // = 19 h. After a backup, or after a failure, the next look is a full 24 h away.
  const Case cases[] = {
      {"no backup yet", Base::live, std::nullopt, "[backup] sauvegarde automatique creee : ", true, 24h},
      {"newest 5 h old", Base::live, 5h, "", false, 19h},
      {"newest 30 h old", Base::live, 30h, "[backup] sauvegarde automatique creee : ", true, 24h},
      {"no database", Base::none, std::nullopt,
       "[backup] sauvegarde automatique echec : Base absente : aucune sauvegarde effectuee.", false, 24h},
      {"damaged database", Base::damaged, std::nullopt,
       "[backup] sauvegarde automatique, base endommagee, copie gardee : ", false, 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::optional<LiveDatabase> db;
    // The LiveDatabase keeps its writer open during the round, so the backup is taken from a base
    // in use.
    if (c.base == Base::live) db.emplace(layout_.database_path());
    if (c.base == Base::damaged) {
      make_database(layout_.database_path(), 20000);
      // The damage starts at half the file size, rounded down to a multiple of 4096; a 40 000-byte
      // file gives 20 000, rounded down to 16 384.
      damage(layout_.database_path(), fs::file_size(layout_.database_path()) / 2 / 4096 * 4096);
    }
    // The earlier backup is only a folder, at the stamp of the given age, holding a placeholder
    // file; it sets the newest stamp.
    if (c.newest_age) write_file(layout_.backups_dir() / stamp(*c.newest_age) / "molavestra.db", "earlier");
    // The folder names are recorded so that a case making no backup can show that nothing new
    // appeared.
    const auto before = names_in(layout_.backups_dir());

    BackupCoordinator coordinator;
    Lines lines;
    std::vector<fs::path> hooked;
    auto next = automatic_backup_round(
        layout_, coordinator, lines.sink(), [&](const fs::path& folder) { hooked.push_back(folder); }, now_);
    EXPECT_EQ(next, c.next);

    const auto written = lines.copy();
    if (c.line_prefix.empty()) {
      EXPECT_TRUE(written.empty());
      EXPECT_EQ(names_in(layout_.backups_dir()), before);
    } else {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_TRUE(written[0].starts_with(c.line_prefix)) << written[0];
    }
    // Whenever a line was written and a base existed, a folder named after now_ must hold the
    // copy, including in the damaged case, where the copy is kept.
    if (c.base != Base::none && !c.line_prefix.empty()) {
      const fs::path folder = layout_.backups_dir() / stamp(0h);
      EXPECT_TRUE(fs::is_regular_file(folder / "molavestra.db"));
      EXPECT_TRUE(written[0].starts_with(c.line_prefix + utf8_from_path(folder))) << written[0];
      if (c.base == Base::live) {
        // Taken while the writer still holds the base: the committed rows are all there.
        EXPECT_EQ(query_one(folder / "molavestra.db", "SELECT count(*) FROM patients"), "200");
      }
    }
    // The hook runs only after a sound backup, and receives the new folder; a kept damaged copy
    // and a failure both leave it uncalled.
    EXPECT_EQ(hooked, c.hook ? std::vector<fs::path>{layout_.backups_dir() / stamp(0h)} : std::vector<fs::path>{});
  }
}

// While another automatic turn is held, the round backs off and asks for another look a full
// interval later; once the quit has begun it returns no wait at all, so no further look is
// scheduled.
TEST_F(AutomaticRoundTest, NothingAfterTheQuitBeganNorBesideAnotherAutomaticBackup) {
  make_database(layout_.database_path());
  BackupCoordinator coordinator;
  Lines lines;
  {
    const AutomaticBackupTurn other(coordinator);
    EXPECT_EQ(automatic_backup_round(layout_, coordinator, lines.sink(), {}, now_), seconds(24h))
        << "another automatic backup runs: look again later";
  }
  ASSERT_TRUE(coordinator.begin_quit());
  EXPECT_EQ(automatic_backup_round(layout_, coordinator, lines.sink(), {}, now_), std::nullopt)
      << "the quit's backup is the last";
  EXPECT_TRUE(lines.copy().empty());
  // Neither call created the backups folder.
  EXPECT_FALSE(fs::exists(layout_.backups_dir()));
}

// ---- the looks on the runtime's timers

TEST_F(StorageTest, AutomaticBackupsFollowEachOtherUntilTheQuit) {
  LiveDatabase db(layout_.database_path());
  BackupCoordinator coordinator;
  Lines lines;
  std::atomic<int> hooked = 0;
  {
    TaskRuntime runtime(1, 1);
    start_automatic_backups({.layout = layout_,
                             .runtime = runtime,
                             .coordinator = coordinator,
                             .lines = lines.sink(),
                             .after_sound_backup = [&](const fs::path&) { ++hooked; },
                             .interval = 1s});
    // A second look finds the first backup at least a second old: a second backup.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lines.copy().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Beginning the quit stops new turns; waiting for the automatic backup under way means no copy
    // is in progress when the runtime is destroyed at the end of the scope.
    ASSERT_TRUE(coordinator.begin_quit());
    coordinator.wait_for_automatic();
    // The runtime's end cancels the next look: this scope ends without waiting for it.
  }
  const auto written = lines.copy();
  ASSERT_GE(written.size(), 2u);
  for (const auto& line : written) EXPECT_TRUE(line.starts_with("[backup] sauvegarde automatique creee : ")) << line;
  EXPECT_GE(names_in(layout_.backups_dir()).size(), 2u);
  // Every written line reports a success, and the hook ran once per line.
  EXPECT_EQ(hooked.load(), static_cast<int>(written.size()));
}

// spawn_after runs its task once after the delay and returns a cancel function; the test calls it
// twice, and again after join, with no effect.
TEST(TaskRuntimeTimer, RunsOnceUnlessCancelledAndNeverHoldsTheRuntimesEnd) {
  TaskRuntime runtime(1, 1);
  std::promise<void> fired;
  (void)runtime.spawn_after(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);

  std::atomic<bool> cancelled_ran = false;
  auto cancel = runtime.spawn_after(1h, [&] { cancelled_ran = true; });
  cancel();
  cancel();  // twice: nothing more
  (void)runtime.spawn_after(24h, [] { ADD_FAILURE() << "a pending timer ran at the runtime's end"; });
  // The 24 h timer would fail the test if it ran; join must drop it rather than wait a day.
  runtime.join();  // cancels the day-long timer rather than waiting for it
  EXPECT_FALSE(cancelled_ran);
  cancel();  // after the runtime's end: still nothing
}

}  // namespace
}  // namespace molavestra
