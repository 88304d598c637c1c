// SQLite configured for single-threaded use (before it initialises itself,
// which is why this is a process of its own): every write is refused before
// any file is opened.
#include "support.h"

#include <filesystem>

namespace {

TEST(SingleThreadedSqlite, WritesAreRefused) {
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_SINGLETHREAD), SQLITE_OK);
  molavestra::test::TempDir dir;
  const std::string db = dir.file("never.db");
  EXPECT_EQ(
      molavestra::test::write(db, "CREATE TABLE t(a)"),
      R"({"error":"ouverture de la base : SQLite was compiled or configured for single-threaded use only","ok":false})");
  EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
