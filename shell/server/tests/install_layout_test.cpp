/*
 * Checks how InstallLayout derives its paths from a FakeLayoutEnvironment, which holds set
 * variables, a program path and a set of present paths, and records each existence query for
 * take_queries(). The tests cover the data root and every path below it, the bin folder search
 * order, the install root, and the system environment's variable lookup. When real_file_system is
 * set, the fake checks the disk instead of its present set.
 */
#include "server/install_layout.h"

#include "fake_layout_environment.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::FakeLayoutEnvironment;

// The same layout object gives three different roots as PROGRAMDATA changes, so the root is read
// from the environment on every call and never cached. An empty value is not treated like an unset
// one: it yields a relative root.
TEST(ProgramDataRoot, FollowsProgramDataOnEveryCall) {
  FakeLayoutEnvironment env;
  InstallLayout layout(env);

  EXPECT_EQ(layout.logs_dir(), fs::path("/var/lib/MolavestraViza/logs"));  // unset

  env.set("PROGRAMDATA", "/srv/data");
  EXPECT_EQ(layout.database_path(), fs::path("/srv/data/MolavestraViza/data/molavestra.db"));

  env.set("PROGRAMDATA", "");  // present but empty: a relative root
  EXPECT_EQ(layout.program_data_root(), fs::path("MolavestraViza"));
  EXPECT_TRUE(layout.program_data_root().is_relative());

  env.unset("PROGRAMDATA");
  EXPECT_EQ(layout.program_data_root(), fs::path("/var/lib/MolavestraViza"));
}

// An empty query log after resolving every path shows that these paths are derived as text alone,
// without any existence check.
TEST(ProgramDataRoot, EveryFolderAndFile) {
  FakeLayoutEnvironment env;
  env.set("PROGRAMDATA", "/pd");
  InstallLayout layout(env);
  const std::pair<fs::path, const char*> cases[] = {
      {layout.program_data_root(), "/pd/MolavestraViza"},
      {layout.logs_dir(), "/pd/MolavestraViza/logs"},
      {layout.server_log_path(), "/pd/MolavestraViza/logs/frankenphp.log"},
      {layout.data_dir(), "/pd/MolavestraViza/data"},
      {layout.database_path(), "/pd/MolavestraViza/data/molavestra.db"},
      {layout.backups_dir(), "/pd/MolavestraViza/backups"},
      {layout.documents_dir(), "/pd/MolavestraViza/documents"},
      {layout.tmp_dir(), "/pd/MolavestraViza/tmp"},
      {layout.logo_dir(), "/pd/MolavestraViza/logo"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, fs::path(want));
  // Nothing is created by the resolver.
  EXPECT_TRUE(env.take_queries().empty());
}

// One row of the search table: `present` lists the paths the fake reports as existing, and an
// empty `expected` means no bin folder is found.
struct BinCase {
  const char* name;
  const char* override_dir;  // nullptr: MOLAVESTRA_BIN_DIR unset
  const char* program;       // nullptr: the program path cannot be obtained
  std::vector<const char*> present;
  std::optional<const char*> expected;
};

// The order traced by these rows: an override counts only when it holds frankenphp. Otherwise the
// search tries _up_/_up_/bin, then _up_/bin, then each ancestor's bin from nearest to the root.
// For /dev/proj/build/out/viza, build/bin wins over proj/bin because it is nearer. A Caddyfile or
// php.ini alone never decides.
TEST(BinDir, SearchTable) {
  const BinCase cases[] = {
      {"override with the program wins",
       "/custom/bin",
       "/apps/x/viza",
       {"/custom/bin/frankenphp", "/apps/x/bin/frankenphp"},
       "/custom/bin"},
      {"override kept as written (relative)", "rel/bin", "/apps/x/viza", {"rel/bin/frankenphp"}, "rel/bin"},
      {"override without the program is ignored",
       "/custom/bin",
       "/apps/x/viza",
       {"/custom/bin/Caddyfile", "/apps/x/bin/frankenphp"},
       "/apps/x/bin"},
      {"override needs only the program, not the Caddyfile",
       "/custom/bin",
       "/apps/x/viza",
       {"/custom/bin/frankenphp"},
       "/custom/bin"},
      {"_up_/bin before bin",
       nullptr,
       "/apps/x/viza",
       {"/apps/x/_up_/bin/frankenphp", "/apps/x/bin/frankenphp"},
       "/apps/x/_up_/bin"},
      {"_up_/_up_/bin first of all",
       nullptr,
       "/apps/x/viza",
       {"/apps/x/_up_/bin/frankenphp", "/apps/x/_up_/_up_/bin/frankenphp"},
       "/apps/x/_up_/_up_/bin"},
      {"ancestor walk finds a far bin",
       nullptr,
       "/dev/proj/build/out/viza",
       {"/dev/proj/bin/frankenphp"},
       "/dev/proj/bin"},
      {"nearest ancestor wins",
       nullptr,
       "/dev/proj/build/out/viza",
       {"/dev/proj/bin/frankenphp", "/dev/proj/build/bin/frankenphp"},
       "/dev/proj/build/bin"},
      {"the root's own bin counts", nullptr, "/a/b/viza", {"/bin/frankenphp"}, "/bin"},
      {"only the program decides", nullptr, "/a/b/viza", {"/a/b/bin/Caddyfile", "/a/b/bin/php.ini"}, std::nullopt},
      {"nothing anywhere", nullptr, "/a/b/viza", {}, std::nullopt},
      {"program path unavailable: no walk", nullptr, nullptr, {"/bin/frankenphp"}, std::nullopt},
      {"program without a parent: no walk", nullptr, "viza", {"bin/frankenphp"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLayoutEnvironment env;
    if (c.override_dir != nullptr) env.set("MOLAVESTRA_BIN_DIR", c.override_dir);
    if (c.program != nullptr) env.program = fs::path(c.program);
    for (const char* p : c.present) env.present.insert(p);
    auto found = InstallLayout(env).bin_dir();
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->native(), std::string(*c.expected));
    } else {
      // The streamed value is only evaluated when the expectation fails, that is when a folder was
      // found.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

// With nothing present, the query log holds every candidate, and its last entry is the root's bin,
// so the walk ends at the root.
TEST(BinDir, WalksEveryAncestorUpToTheRootWhenNothingIsFound) {
  FakeLayoutEnvironment env;
  env.program = fs::path("/a/b/c/viza");
  EXPECT_FALSE(InstallLayout(env).bin_dir());
  auto queries = env.take_queries();
  for (const char* expected : {"/a/b/c/_up_/_up_/bin/frankenphp", "/a/b/c/bin/frankenphp", "/a/b/bin/frankenphp",
                               "/a/bin/frankenphp", "/bin/frankenphp"}) {
    EXPECT_NE(std::find(queries.begin(), queries.end(), fs::path(expected)), queries.end()) << expected;
  }
  EXPECT_EQ(queries.back(), fs::path("/bin/frankenphp"));
}

// Changing the override and the present set between calls changes each answer, so bin_dir() keeps
// no state.
TEST(BinDir, RemembersNothingBetweenCalls) {
  FakeLayoutEnvironment env;
  env.program = fs::path("/apps/x/viza");
  env.present = {"/other/frankenphp", "/apps/x/bin/frankenphp"};
  InstallLayout layout(env);
  EXPECT_EQ(layout.bin_dir(), fs::path("/apps/x/bin"));
  env.set("MOLAVESTRA_BIN_DIR", "/other");
  EXPECT_EQ(layout.bin_dir(), fs::path("/other"));
  env.present.erase("/apps/x/bin/frankenphp");
  env.unset("MOLAVESTRA_BIN_DIR");
  EXPECT_FALSE(layout.bin_dir());
}

// The check is existence, not file type: a folder named frankenphp under install/bin is found
// after the walk tries out/bin and build/bin.
TEST(BinDir, AFolderNamedLikeTheProgramCountsOnTheRealFileSystem) {
  test::TempDir tmp;
  const fs::path& root = tmp.path();
  fs::create_directories(root / "install" / "bin" / "frankenphp");  // a folder, not a file
  fs::create_directories(root / "install" / "build" / "out");
  test::FakeLayoutEnvironment env;
  env.real_file_system = true;
  env.program = root / "install" / "build" / "out" / "viza";
  EXPECT_EQ(InstallLayout(env).bin_dir(), root / "install" / "bin");
}

// The install root is the bin folder's parent. A trailing separator names the same folder, "/" has
// no parent so gives no root, and a relative "bin" gives the empty path.
TEST(InstallRoot, ParentOfTheBinFolder) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"/opt/mv/bin", "/opt/mv"},
      {"/opt/mv/bin/", "/opt/mv"},  // same folder written with a trailing separator
      {"/bin", "/"},
      {"/", std::nullopt},
      {"bin", ""},  // relative: the current folder
  };
  for (const auto& [bin, expected] : cases) {
    SCOPED_TRACE(bin);
    auto root = InstallLayout::install_root(bin);
    ASSERT_EQ(root.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(root->native(), std::string(*expected));
    }
  }
  // The seed database sits under htdocs/app/db of the install root.
  EXPECT_EQ(InstallLayout::seed_database_path("/opt/mv"), fs::path("/opt/mv/htdocs/app/db/molavestra.db"));
}

// Runs against the real process: the program path must be absolute and present. Lookup returns
// valid UTF-8 values as they are and reports invalid or surrogate-encoding values as unset.
TEST(SystemLayoutEnvironment, RealMachine) {
  const auto& env = system_layout_environment();
  auto program = env.program_path();
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->is_absolute());
  EXPECT_TRUE(env.exists(*program));
  EXPECT_TRUE(env.exists("/"));
  EXPECT_FALSE(env.exists("/no/such/entry/here"));

  ::setenv("MV_LAYOUT_TEST_VALUE", "Repertoire é", 1);
  EXPECT_EQ(env.lookup("MV_LAYOUT_TEST_VALUE"), "Repertoire é");
  ::setenv("MV_LAYOUT_TEST_VALUE", "bad \xC3\x28 bytes", 1);  // not UTF-8: treated as unset
  EXPECT_FALSE(env.lookup("MV_LAYOUT_TEST_VALUE"));
  ::setenv("MV_LAYOUT_TEST_VALUE", "\xED\xA0\x80", 1);  // an encoded surrogate
  EXPECT_FALSE(env.lookup("MV_LAYOUT_TEST_VALUE"));
  ::unsetenv("MV_LAYOUT_TEST_VALUE");
  EXPECT_FALSE(env.lookup("MV_LAYOUT_TEST_VALUE"));
}

}  // namespace
}  // namespace molavestra
