// The storage layer on a program-data root whose name has accents, spaces and
// characters outside any single-byte code page: the data folder, the seed copy and
// the backups (copied, and read through SQLite) all reach the file system under the
// names spelt, and SQLite opens them.
#include "fake_layout_environment.h"
#include "platform/utf8_path.h"
#include "storage/backup.h"
#include "storage/quit.h"
#include "storage/storage.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRootName = "Cabinet \xC3\xA9 \xC3\xBC \xE4\xB8\xAD \xE2\x9C\x93";
constexpr const char* kInstallName = "Logiciel \xC3\xA0 \xE2\x84\xA2";

// Runs `sql` on the base at `path` and answers the first column of the first row.
std::string query(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string answer = "<open failed>";
  if (sqlite3_open_v2(utf8_from_path(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    answer = "<" + std::string(sqlite3_errmsg(db)) + ">";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        answer = text != nullptr ? text : "";
      } else if (rc == SQLITE_DONE) {
        answer = "";
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

void run(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(utf8_from_path(path).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(utf8_from_path(entry.path().filename()));
  return names;
}

TEST(StoragePaths, NamesOutsideTheCodePageReachTheFileSystemUnchanged) {
  test::TempDir tmp;
  const fs::path install = tmp / path_from_utf8(kInstallName);
  const fs::path root = tmp / path_from_utf8(kRootName);
  test::write_file(install / "bin" / kServerProgramName, "");
  const fs::path seed = InstallLayout::seed_database_path(install);
  fs::create_directories(seed.parent_path());
  run(seed, "CREATE TABLE patients(nom TEXT); INSERT INTO patients VALUES('Zo\xC3\xA9');");

  test::FakeLayoutEnvironment env;
  env.real_file_system = true;
  env.program = install / "molavestra-viza";
  env.set("PROGRAMDATA", utf8_from_path(root));
  InstallLayout layout(env);

  ASSERT_TRUE(prepare_storage(layout));
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{kInstallName, kRootName}));
  EXPECT_EQ(layout.database_path(), root / "MolavestraViza" / "data" / "molavestra.db");
  EXPECT_EQ(query(layout.database_path(), "SELECT nom FROM patients"), "Zo\xC3\xA9");

  // A plain copy of the files, then a snapshot read through SQLite.
  const auto when = std::chrono::system_clock::now();
  auto copied = create_backup(layout, ServerActivity::stopped, when);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_FALSE(copied->damage) << *copied->damage;
  auto snapshot = create_backup(layout, ServerActivity::may_be_writing, when + 2s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_FALSE(snapshot->damage) << *snapshot->damage;

  EXPECT_EQ(names_in(layout.backups_dir()).size(), 2u);
  for (const auto& made : {*copied, *snapshot}) {
    SCOPED_TRACE(utf8_from_path(made.folder));
    EXPECT_EQ(made.folder.parent_path(), root / "MolavestraViza" / "backups");
    EXPECT_EQ(names_in(made.folder), std::set<std::string>{"molavestra.db"});
    EXPECT_EQ(query(made.folder / "molavestra.db", "SELECT nom FROM patients"), "Zo\xC3\xA9");
  }
  EXPECT_TRUE(utf8_from_path(copied->folder).find(kRootName) != std::string::npos);
}

// The 30 newest backups are kept: older folders go with everything in them, listed
// and removed under the same root.
TEST(StoragePaths, PruningKeepsTheNewestUnderTheSameRoot) {
  test::TempDir tmp;
  const fs::path root = tmp / path_from_utf8(kRootName);
  test::FakeLayoutEnvironment env;
  env.real_file_system = true;
  env.set("PROGRAMDATA", utf8_from_path(root));
  InstallLayout layout(env);
  fs::create_directories(layout.data_dir());
  run(layout.database_path(), "CREATE TABLE t(x);");
  for (int i = 0; i < 31; ++i) {
    const std::string name = "2000-01-01_00-00-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    test::write_file(layout.backups_dir() / path_from_utf8(name) / "molavestra.db", "old");
    fs::create_directories(layout.backups_dir() / path_from_utf8(name) / path_from_utf8("sous-dossier \xC3\xA9"));
  }
  auto made = create_backup(layout);
  ASSERT_TRUE(made) << made.error();
  const auto names = names_in(layout.backups_dir());
  EXPECT_EQ(names.size(), 30u);
  EXPECT_TRUE(names.contains(utf8_from_path(made->folder.filename())));
  EXPECT_FALSE(names.contains("2000-01-01_00-00-01"));
  EXPECT_TRUE(names.contains("2000-01-01_00-00-02"));
}

}  // namespace
}  // namespace molavestra
