#pragma once
// What the storage tests share: an installation and a program-data root in a temporary
// folder, real SQLite bases, and the stand-ins of the quit sequence.
#include "storage/backup.h"
#include "storage/quit.h"
#include "storage/storage.h"

#include "fake_layout_environment.h"
#include "fake_process_control.h"
#include "platform/local_time.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace molavestra::test {

namespace fs = std::filesystem;

// The file beside `path` whose name is `path`'s with `suffix` added ("-wal", "-shm").
inline fs::path with_suffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

// A real SQLite base with `rows` rows in a table and its index.
inline void make_database(const fs::path& path, int rows = 10) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(utf8_from_path(path).c_str(), &db), SQLITE_OK);
  const std::string sql =
      "BEGIN; CREATE TABLE patients(id INTEGER PRIMARY KEY, nom TEXT); CREATE INDEX patients_nom ON patients(nom);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO patients(nom) SELECT hex(randomblob(24)) FROM n; COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(utf8_from_path(entry.path().filename()));
  return names;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables of cases call SetUp() again: the same folder, emptied.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) fs::remove_all(entry.path());
    base_ = tmp_.path();
    install_ = base_ / "install";
    write_file(install_ / "bin" / kServerProgramName, "#!/bin/sh\n");
    env_.real_file_system = true;
    env_.program = install_ / "molavestra-viza";
    env_.set("PROGRAMDATA", utf8_from_path(base_ / "pd"));
  }

  fs::path seed() const { return InstallLayout::seed_database_path(install_); }

  TempDir tmp_;
  fs::path base_;
  fs::path install_;
  FakeLayoutEnvironment env_;
  InstallLayout layout_{env_};
};

// A database in WAL mode with committed rows still in its -wal file, and the writer
// connection still open, as with a server that could not be stopped.
class LiveDatabase {
 public:
  explicit LiveDatabase(const fs::path& path) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(sqlite3_open(utf8_from_path(path).c_str(), &db_), SQLITE_OK);
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE patients(id INTEGER PRIMARY KEY, nom TEXT);");
    for (int i = 0; i < 200; ++i) exec("INSERT INTO patients(nom) VALUES (hex(randomblob(200)))");
  }
  ~LiveDatabase() { sqlite3_close(db_); }
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string query_one(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string answer = "(cannot open)";
  if (sqlite3_open_v2(utf8_from_path(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      answer = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return answer;
}

inline constexpr const char* kStamp = "%Y-%m-%d_%H-%M-%S";

// 30 old backup folders, each holding a file.
inline void make_old_backups(const fs::path& backups) {
  for (int i = 10; i < 40; ++i)
    write_file(backups / ("2022-01-01_00-00-" + std::to_string(i)) / "molavestra.db", "old");
}

inline std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    contents[utf8_from_path(fs::relative(entry.path(), folder))] =
        entry.is_regular_file() ? read_file(entry.path()) : "";
  }
  return contents;
}

// Overwrites 4 KiB at `offset` with a pattern, as a failing disk or a stray write would.
inline void damage(const fs::path& path, std::uintmax_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  const std::string garbage(4096, '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A stop that the system refuses leaves the server running.
inline void refuse_stop(FakeProcessControl& processes) {
  processes.running = true;
  processes.kill = std::unexpected(KillFailure{false, "Operation not permitted"});
}

struct FakeExit {
  bool delivered = true;
  std::vector<std::string>* events = nullptr;
  bool operator()(int code) const {
    events->push_back("exit " + std::to_string(code));
    return delivered;
  }
};

struct QuitRun {
  std::vector<std::string> events;
  fs::path backups;
};

}  // namespace molavestra::test
