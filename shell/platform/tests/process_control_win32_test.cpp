// The Win32 process control against real processes under names of their own (copies
// of the frankenphp.exe stand-in that never listen): listing through a tasklist, the
// forced stop through taskkill, and the detached start with its handles.
#include "platform/win32/win32_process_control.h"

#include "console_text.h"
#include "temp_dir.h"
#include "test_programs.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// A variable of this process (and so of the programs it starts), put back at the end.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

std::unique_ptr<ProcessControl> with_tools(fs::path listing, fs::path killing) {
  return win32::make_process_control({std::move(listing), std::move(killing)});
}

TEST(Win32Listing, ImageNameInTheOutputWhateverItsCaseAndTheConsoleCodePage) {
  auto control = with_tools(test::fake_tasklist(), test::system_taskkill());
  const struct {
    const char* output;
    bool running;
  } cases[] = {
      {"INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"INFORMATIONS\xC2\xA0: aucune t\xC3\xA2"
       "che en service ne correspond aux crit\xC3\xA8res sp\xC3\xA9"
       "cifi\xC3\xA9s.\r\n",
       false},
      {"\r\nfrankenphp.exe               4120 Console                    1     25 312 K\r\n", true},
      {"\r\nFRANKENPHP.EXE               4120 Console                    1     25 312 K\r\n", true},
      {"\r\n", false},  // (an empty variable would be no variable)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ScopedVariable output(L"MV_FAKE_TASKLIST_OUTPUT", test::wide_from_utf8(c.output));
    auto running = control->is_running("frankenphp.exe");
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(*running, c.running);
  }
  auto missing = with_tools(test::beside_this_program(L"no-such-tasklist.exe"), test::system_taskkill());
  EXPECT_FALSE(missing->is_running("frankenphp.exe")) << "a listing that cannot run is an error";
}

TEST(Win32Kill, FailureTextsInTheConsoleCodePage) {
  auto control = with_tools(test::fake_tasklist(), test::fake_taskkill());
  {
    // "Acces refuse." as a French Windows writes it: in the OEM code page, not UTF-8.
    ScopedVariable code(L"MV_FAKE_TASKKILL_EXIT", L"1");
    ScopedVariable text(L"MV_FAKE_TASKKILL_ERRORS", L"ERREUR\u00A0: Acc\u00E8s refus\u00E9.\r\n");
    auto killed = control->kill_all("frankenphp.exe");
    ASSERT_FALSE(killed);
    EXPECT_FALSE(killed.error().listing_failed);
    EXPECT_EQ(killed.error().system_message, "ERREUR\xC2\xA0: Acc\xC3\xA8s refus\xC3\xA9.\r\n");
  }
  {
    ScopedVariable code(L"MV_FAKE_TASKKILL_EXIT", L"128");
    ScopedVariable text(L"MV_FAKE_TASKKILL_ERRORS", L"ERREUR\u00A0: le processus est introuvable.\r\n");
    EXPECT_TRUE(control->kill_all("frankenphp.exe")) << "128: nothing to stop";
  }
  auto missing = with_tools(test::fake_tasklist(), test::beside_this_program(L"no-such-taskkill.exe"));
  auto killed = missing->kill_all("frankenphp.exe");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().listing_failed) << "taskkill could not be run";
  EXPECT_FALSE(killed.error().system_message.empty());
}

class Win32Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(test::server_stand_in(), tmp_ / name_);
    test::write_file(tmp_ / "quiet Caddyfile", "quiet\n");
  }
  void TearDown() override { (void)control_->kill_all(test::utf8_from_wide(name_)); }

  // Starts the stand-in in the temporary folder with its output in `log`.
  std::expected<void, std::string> start(const fs::path& log, std::vector<std::pair<std::string, std::string>> env) {
    auto output = control_->open_output_file(log);
    if (!output) return std::unexpected(output.error());
    SpawnRequest request;
    request.program = tmp_ / name_;
    request.arguments = {"run", "-c", "quiet Caddyfile"};
    request.working_dir = tmp_.path();
    request.added_environment = std::move(env);
    request.output = &*output;
    return control_->spawn_detached(request);
  }

  // A name of each test's own: the tests of this fixture run side by side in one wineserver, and
  // neither may list or kill the other's processes.
  const std::wstring name_ =
      L"mv-pc-" + test::wide_from_utf8(::testing::UnitTest::GetInstance()->current_test_info()->name()) + L".exe";
  test::TempDir tmp_;
  std::unique_ptr<ProcessControl> control_ = with_tools(test::fake_tasklist(), test::system_taskkill());
};

TEST_F(Win32Processes, ListedAndKilledByImageName) {
  const std::string name = test::utf8_from_wide(name_);
  auto before = control_->is_running(name);
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);
  EXPECT_TRUE(control_->kill_all(name)) << "nothing to stop is success";

  ASSERT_TRUE(start(tmp_ / "first.log", {}));
  ASSERT_TRUE(start(tmp_ / "second.log", {}));
  ASSERT_TRUE(eventually([&] { return test::process_ids(name_).size() == 2; }));
  EXPECT_EQ(control_->is_running(name), true);
  EXPECT_EQ(control_->is_running("MV-PC-LISTEDANDKILLEDBYIMAGENAME.EXE"), true);

  ASSERT_TRUE(control_->kill_all(name));
  EXPECT_TRUE(test::process_ids(name_).empty()) << "the stop waits until they are gone";
  EXPECT_EQ(control_->is_running(name), false);
}

TEST_F(Win32Processes, DetachedStartGetsItsFolderArgumentsEnvironmentAndOnlyItsHandles) {
  // An inheritable handle of ours that must not reach the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE marker = ::CreateFileW((tmp_ / "leak-marker").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(marker, INVALID_HANDLE_VALUE);
  ScopedVariable probe(L"MV_STAND_IN_LEAK_PROBE", std::to_wstring(reinterpret_cast<std::intptr_t>(marker)));
  // An added variable replaces one of the shell's, whatever the case of its name.
  ScopedVariable old(L"molavestra_tmp_dir", L"old value");

  const fs::path log = tmp_ / "server.log";
  test::write_file(log, "output of an earlier run, longer than what follows\n");
  ASSERT_TRUE(start(log, {{"MOLAVESTRA_LOG_DIR", "C:\\pd\\logs"},
                          {"MOLAVESTRA_DOCUMENTS_DIR", "C:\\pd\\documents \xC3\xA9"},
                          {"MOLAVESTRA_TMP_DIR", "C:\\pd\\tmp"},
                          {"MOLAVESTRA_LOGO_DIR", "C:\\pd\\logo"}}));
  std::string text;
  ASSERT_TRUE(eventually([&] { return (text = test::read_file(log)).find("on-stderr\n") != std::string::npos; }))
      << text;
  ::CloseHandle(marker);

  const std::string cwd = test::utf8_from_wide(tmp_.path().wstring());
  EXPECT_EQ(text, "cwd=" + cwd +
                      "\n"
                      "args=run -c quiet Caddyfile\n"
                      "stdin=null\n"
                      "env:MOLAVESTRA_LOG_DIR=C:\\pd\\logs\n"
                      "env:MOLAVESTRA_DOCUMENTS_DIR=C:\\pd\\documents \xC3\xA9\n"
                      "env:MOLAVESTRA_TMP_DIR=C:\\pd\\tmp\n"
                      "env:MOLAVESTRA_LOGO_DIR=C:\\pd\\logo\n"
                      "leaked=no\n"
                      "on-stderr\n")
      << "the log emptied, both outputs in it in order";
}

TEST(Win32Quoting, ArgumentsComeBackAsGiven) {
  const struct {
    const wchar_t* argument;
    const wchar_t* quoted;
  } cases[] = {
      {L"run", L"run"},
      {L"", L"\"\""},
      {L"IMAGENAME eq frankenphp.exe", L"\"IMAGENAME eq frankenphp.exe\""},
      {L"C:\\Program Files\\X\\", L"\"C:\\Program Files\\X\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\\"b c", L"\"a\\\\\\\\\\\"b c\""},
      {L"C:\\no\\space", L"C:\\no\\space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::quote_argument(c.argument), c.quoted);
    // And the system's own splitting gives the argument back.
    const std::wstring line = L"x.exe " + win32::quote_argument(c.argument);
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::wstring(argv[1]), c.argument);
    ::LocalFree(argv);
  }
}

}  // namespace
}  // namespace molavestra
