// Helpers of the gateway tests: a temporary folder, a call of the library that
// releases its string, and direct SQLite reads to check what was stored.
#pragma once

#include "molavestra_corvane.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace molavestra::test {

// A path from UTF-8 text. std::filesystem::path(std::string) reads the bytes in the
// local code page on Windows, which turns an accent into other letters.
inline std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A path as UTF-8 text, with '/' between its parts on every system.
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

class TempDir {
 public:
  // A new folder in `base`, by default the system's folder for temporary files
  // ($TMPDIR, else /tmp; the user's Temp folder on Windows).
  explicit TempDir(std::filesystem::path base = {}) {
    if (base.empty()) base = std::filesystem::temp_directory_path();
    std::random_device random;
    do {
      path_ = base / ("corvane-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
    text_ = utf8(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // `name` (UTF-8, '/' between folders) inside the folder, as UTF-8.
  std::string file(const std::string& name) const { return text_ + "/" + name; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

// The names in a folder, as UTF-8, in byte order.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// Calls the library with possibly-NULL arguments and returns its text.
inline std::string write_raw(const char* db, const char* reserved, const char* sql, const char* params) {
  char* out = corvane_execute_write(db, reserved, sql, params);
  if (out == nullptr) {
    ADD_FAILURE() << "corvane_execute_write returned NULL";
    return {};
  }
  std::string text(out);
  corvane_free_string(out);
  return text;
}

inline std::string write(const std::string& db, const std::string& sql, const std::string& params = "{}") {
  return write_raw(db.c_str(), "reserved", sql.c_str(), params.c_str());
}

// A connection of the tests' own, to set up and read back databases.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
    }
    sqlite3_free(err);
  }

  // Every row as "v1|v2|...", rows joined by ";", NULL written as "NULL".
  std::string rows(const std::string& sql) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    bool first_row = true;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!first_row) out += ";";
      first_row = false;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) out += "|";
        const auto* text = sqlite3_column_text(stmt, c);
        out += text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
                               : "NULL";
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The table that worker processes fill side by side (forked children on Linux,
// write_worker.exe on Windows):
// each (worker, n) once, in a rollback-journal base, where writers wait on the file lock.
inline void create_visit_table(const std::string& db) {
  Sqlite setup(db);
  setup.exec("PRAGMA journal_mode=DELETE");
  setup.exec(
      "CREATE TABLE visit(id INTEGER PRIMARY KEY, worker INTEGER NOT NULL, n INTEGER NOT NULL,"
      " UNIQUE(worker, n))");
}

}  // namespace molavestra::test
