#pragma once
// Owning handles for SQLite's connection, statement and online-backup objects: each
// is released once, on every path out.

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace molavestra::sqlite {

// The URI that opens `path` with the URI `parameters` ("mode=ro", ...): the characters
// that a URI gives a meaning to are escaped, so a name is never read as parameters.
std::string file_uri(const std::filesystem::path& path, std::string_view parameters);

struct CloseConnection {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
struct FinishBackup {
  void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};

using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
using Backup = std::unique_ptr<sqlite3_backup, FinishBackup>;

// A failure: SQLite's primary result code and its text.
struct Failure {
  int code = SQLITE_ERROR;
  std::string text;
};

// Opens the base `name` (UTF-8, or a "file:" URI with SQLITE_OPEN_URI).
inline std::expected<Connection, Failure> open(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection db(raw);  // SQLite hands out a connection even when the open fails
  if (rc != SQLITE_OK) {
    return std::unexpected(Failure{rc & 0xFF, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)});
  }
  return db;
}

inline std::expected<Statement, Failure> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(Failure{rc & 0xFF, sqlite3_errmsg(db)});
  return statement;
}

}  // namespace molavestra::sqlite
