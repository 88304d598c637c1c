// Several threads writing through the library to one database file: every
// write either lands or fails with "database is locked", and nothing that was
// answered as written is missing afterwards.
#include "support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using molavestra::test::Sqlite;
using molavestra::test::TempDir;

constexpr int kThreads = 4;
constexpr int kWritesPerThread = 150;

void hammer(const std::string& journal_mode) {
  // Locking is the same on tmpfs, where writes do not wait for the disk.
  TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
  const std::string db = dir.file("shared.db");
  {
    Sqlite setup(db);
    setup.exec("PRAGMA journal_mode=" + journal_mode);
    setup.exec(
        "CREATE TABLE visit(id INTEGER PRIMARY KEY, worker INTEGER NOT NULL, n INTEGER NOT NULL,"
        " note TEXT, UNIQUE(worker, n))");
  }
  std::vector<std::set<std::int64_t>> written(kThreads);
  std::atomic<int> locked{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < kThreads; ++w) {
    pool.emplace_back([&, w] {
      for (int n = 0; n < kWritesPerThread; ++n) {
        const std::string params = R"({":w":)" + std::to_string(w) + R"(,":n":)" + std::to_string(n) +
                                   R"(,":note":{"worker":)" + std::to_string(w) + "}}";
        char* out = corvane_execute_write(db.c_str(), nullptr,
                                          "INSERT INTO visit(worker, n, note) VALUES (:w, :n, :note)", params.c_str());
        // Half of the strings are released on another thread than the caller's.
        const auto answer = nlohmann::json::parse(out);
        if (n % 2 == 0) {
          std::thread([out] { corvane_free_string(out); }).join();
        } else {
          corvane_free_string(out);
        }
        if (answer.at("ok").get<bool>()) {
          EXPECT_EQ(answer.at("rows"), 1);
          written[static_cast<std::size_t>(w)].insert(answer.at("last_id").get<std::int64_t>());
        } else {
          const auto error = answer.at("error").get<std::string>();
          EXPECT_TRUE(error == "execution SQL : database is locked" || error == "preparation SQL : database is locked")
              << error;
          ++locked;
        }
        char* version = corvane_version();
        EXPECT_EQ(std::string(version).rfind("molavestra_corvane 0.1.0 (sqlite ", 0), 0u);
        corvane_free_string(version);
      }
    });
  }
  for (auto& t : pool) t.join();

  Sqlite check(db);
  std::size_t total = 0;
  for (int w = 0; w < kThreads; ++w) {
    const auto& ids = written[static_cast<std::size_t>(w)];
    total += ids.size();
    std::string expected;
    for (const auto id : ids) expected += (expected.empty() ? "" : ";") + std::to_string(id);
    EXPECT_EQ(check.rows("SELECT id FROM visit WHERE worker = " + std::to_string(w) + " ORDER BY id"), expected);
  }
  EXPECT_EQ(check.rows("SELECT count(*) FROM visit"), std::to_string(total));
  EXPECT_EQ(total + static_cast<std::size_t>(locked.load()), static_cast<std::size_t>(kThreads * kWritesPerThread));
  EXPECT_EQ(check.rows("PRAGMA integrity_check"), "ok");
  std::cout << journal_mode << ": " << total << " written, " << locked.load() << " locked out\n";
  EXPECT_EQ(check.rows("SELECT count(*) FROM visit WHERE json_extract(note, '$.worker') = worker"),
            std::to_string(total));
}

TEST(Concurrency, RollbackJournal) { hammer("DELETE"); }
TEST(Concurrency, WriteAheadLog) { hammer("WAL"); }

}  // namespace
