// The install layout with paths as Windows writes them, on the real Windows seams.
#include "server/install_layout.h"

#include "fake_layout_environment.h"
#include "platform/utf8_path.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::FakeLayoutEnvironment;

// The same layout object is read before and after PROGRAMDATA is set, so the second path shows the
// layout looks the variable up on each query rather than once at construction.
TEST(ProgramDataRootWindows, ProgramDataOrCProgramData) {
  FakeLayoutEnvironment env;
  InstallLayout layout(env);
  EXPECT_EQ(layout.logs_dir(), fs::path(L"C:\\ProgramData\\MolavestraViza\\logs"));
  // The literal is split because a hex escape takes every hex digit that follows, so "\xA9es"
  // would read as one escape; the bytes are the UTF-8 spelling of the wide characters expected
  // below.
  env.set("PROGRAMDATA",
          "D:\\Donn\xC3\xA9"
          "es \xE4\xB8\xAD");
  EXPECT_EQ(layout.database_path(), fs::path(L"D:\\Donn\u00E9es \u4E2D\\MolavestraViza\\data\\molavestra.db"));
}

// Each case places a program, marks which files exist, and gives the folder bin_dir should pick,
// or none.
TEST(BinDirWindows, SearchTable) {
  struct Case {
    const char* name;
    const wchar_t* program;
    std::vector<const wchar_t*> present;
    std::optional<const wchar_t*> expected;
  } cases[] = {
      {"_up_ before the program's own bin",
       L"C:\\Apps\\X\\viza.exe",
       {L"C:\\Apps\\X\\_up_\\bin\\frankenphp.exe", L"C:\\Apps\\X\\bin\\frankenphp.exe"},
       L"C:\\Apps\\X\\_up_\\bin"},
      {"ancestor walk",
       L"C:\\Dev\\proj\\build\\out\\viza.exe",
       {L"C:\\Dev\\proj\\bin\\frankenphp.exe"},
       L"C:\\Dev\\proj\\bin"},
      {"up to the drive root", L"C:\\a\\b\\viza.exe", {L"C:\\bin\\frankenphp.exe"}, L"C:\\bin"},
      {"the name without .exe does not count", L"C:\\a\\viza.exe", {L"C:\\a\\bin\\frankenphp"}, std::nullopt},
      {"accents in the folders",
       L"C:\\Cabinet \u00E9\\viza.exe",
       {L"C:\\Cabinet \u00E9\\bin\\frankenphp.exe"},
       L"C:\\Cabinet \u00E9\\bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake environment per case keeps one case's present files from satisfying the next.
    FakeLayoutEnvironment env;
    env.program = fs::path(c.program);
    for (const wchar_t* p : c.present) env.present.insert(fs::path(p));
    auto found = InstallLayout(env).bin_dir();
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->native(), std::wstring(*c.expected));
    } else {
      EXPECT_FALSE(found.has_value()) << utf8_from_path(*found);
    }
  }
}

// The override is given as UTF-8 and must come back as the wide path holding the same check mark.
TEST(BinDirWindows, OverrideInUtf8) {
  FakeLayoutEnvironment env;
  env.set("MOLAVESTRA_BIN_DIR", "C:\\Logiciel \xE2\x9C\x93\\bin");
  env.present = {fs::path(L"C:\\Logiciel \u2713\\bin\\frankenphp.exe")};
  EXPECT_EQ(InstallLayout(env).bin_dir(), fs::path(L"C:\\Logiciel \u2713\\bin"));
}

TEST(SystemLayoutEnvironmentWindows, RealMachine) {
  const auto& env = system_layout_environment();
  auto program = env.program_path();
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->is_absolute());
  EXPECT_TRUE(env.exists(*program));
  EXPECT_FALSE(env.exists(program->parent_path() / "no such entry here"));

  // The variable is written through the wide Win32 call, so lookup must convert UTF-16 to UTF-8
  // itself.
  ASSERT_TRUE(SetEnvironmentVariableW(L"MV_LAYOUT_TEST_VALUE", L"R\u00E9pertoire \u4E2D"));
  EXPECT_EQ(env.lookup("MV_LAYOUT_TEST_VALUE"), "R\xC3\xA9pertoire \xE4\xB8\xAD");
  // A lone high surrogate has no UTF-8 form, so the lookup gives no value rather than mangled
  // text.
  ASSERT_TRUE(SetEnvironmentVariableW(L"MV_LAYOUT_TEST_VALUE", std::wstring(1, wchar_t(0xD800)).c_str()));
  EXPECT_FALSE(env.lookup("MV_LAYOUT_TEST_VALUE")) << "a lone surrogate is no text";
  ASSERT_TRUE(SetEnvironmentVariableW(L"MV_LAYOUT_TEST_VALUE", L""));
  EXPECT_EQ(env.lookup("MV_LAYOUT_TEST_VALUE"), "") << "present but empty";
  // A null value deletes the variable, which lookup must tell apart from the empty value just
  // before.
  ASSERT_TRUE(SetEnvironmentVariableW(L"MV_LAYOUT_TEST_VALUE", nullptr));
  EXPECT_FALSE(env.lookup("MV_LAYOUT_TEST_VALUE"));
}

}  // namespace
}  // namespace molavestra
