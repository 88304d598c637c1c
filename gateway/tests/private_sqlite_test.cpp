// On Windows the DLL carries its own SQLite, compiled thread-safe, and exports
// none of its functions: a host whose own SQLite runs single-threaded (PHP's
// pdo_sqlite, say) cannot change the gateway's. Where SQLite is a shared system
// library instead, gateway_single_thread_test checks that such a host is
// refused.
#include "support.h"

#include <filesystem>

namespace {

TEST(PrivateSqlite, AHostSqliteConfiguredSingleThreadedLeavesTheGatewayWorking) {
  // This test program's SQLite, before anything initialises it.
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_SINGLETHREAD), SQLITE_OK);
  molavestra::test::TempDir dir;
  const std::string db = dir.file("written.db");
  EXPECT_EQ(molavestra::test::write(db, "CREATE TABLE t(a)"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(molavestra::test::write(db, "INSERT INTO t(a) VALUES (1)"), R"({"last_id":1,"ok":true,"rows":1})");
  EXPECT_TRUE(std::filesystem::exists(molavestra::test::fs_path(db)));
}

}  // namespace
