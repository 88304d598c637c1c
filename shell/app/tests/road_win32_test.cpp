// molavestra-viza.exe itself, end to end under Wine: a temporary installation holding the
// real program, a Toolhelp32 tasklist beside it and the frankenphp.exe stand-in in its
// bin folder. No webview runtime exists here, so the program runs with its recording
// views (test hook only) and the test reads what each window was asked to show.
//
// Launch -> data root prepared -> splash asked -> server started -> login page asked ->
// a second launch brings the hidden window forward -> "Quitter" from the tray's real
// menu -> server stopped, backup made in the data root -> status 0.
#include "console_text.h"
#include "platform/win32/win32_process_control.h"
#include "server_port.h"
#include "temp_dir.h"
#include "test_programs.h"
#include "webview/win32/win32_messages.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::write_file;

// What a loaded 2-core machine under Wine may need for one step of the program.
constexpr auto kStep = 60s;
const std::string kLoginScript = "view-script main window.location.replace('http://127.0.0.1:5051/login.php')";

std::string utf8(const fs::path& path) { return test::utf8_from_wide(path.wstring()); }

bool port_open() { return test::server_port_open(); }

// Runs `sql` on the SQLite file `file`; the rows of its last statement, one text per row.
std::vector<std::string> sql(const fs::path& file, const std::string& statement) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(utf8(file).c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << utf8(file);
    return rows;
  }
  sqlite3_busy_timeout(db, 10000);
  auto collect = [](void* out, int columns, char** values, char**) {
    if (columns > 0) static_cast<std::vector<std::string>*>(out)->emplace_back(values[0] ? values[0] : "");
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db, statement.c_str(), collect, &rows, &error) != SQLITE_OK) {
    ADD_FAILURE() << statement << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

struct Found {
  DWORD process = 0;
  const wchar_t* window_class = nullptr;
  HWND window = nullptr;
};

BOOL CALLBACK find_window_of(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Found*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t kind[64] = {};
  ::GetClassNameW(window, kind, 64);
  if (owner == search->process && std::wstring(kind) == search->window_class) {
    search->window = window;
    return FALSE;
  }
  return TRUE;
}

// The top-level window of `window_class` that `process` made (hidden ones included).
HWND window_of(DWORD process, const wchar_t* window_class) {
  Found search{process, window_class};
  ::EnumWindows(&find_window_of, reinterpret_cast<LPARAM>(&search));
  return search.window;
}

// The popup menu that `process` shows, when on screen.
HWND open_menu_of(DWORD process) {
  for (HWND menu = ::FindWindowExW(nullptr, nullptr, L"#32768", nullptr); menu;
       menu = ::FindWindowExW(nullptr, menu, L"#32768", nullptr)) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(menu, &owner);
    if (owner == process && ::IsWindowVisible(menu)) return menu;
  }
  return nullptr;
}

// A launch of the program with the test's environment, its standard error in a file.
class Launched {
 public:
  Launched(const fs::path& program, const std::vector<std::wstring>& variables, const fs::path& errors) {
    std::wstring environment;
    for (const wchar_t* entry = ::GetEnvironmentStringsW(); *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const bool replaced = std::ranges::any_of(variables, [&](const std::wstring& v) {
        const auto name = v.substr(0, v.find(L'=') + 1);
        return text.size() >= name.size() && _wcsnicmp(entry, name.c_str(), name.size()) == 0;
      });
      if (!replaced && !text.starts_with(L"MOLAVESTRA_")) environment += std::wstring(text) + L'\0';
    }
    for (const std::wstring& v : variables) environment += v + L'\0';

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    error_file_ = ::CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = error_file_;
    startup.hStdError = error_file_;
    std::wstring command = L"\"" + program.wstring() + L"\"";
    started_ = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                environment.data(), program.parent_path().c_str(), &startup, &info_) != 0;
  }
  ~Launched() {
    if (started_) {
      if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info_.hProcess, 99);
      ::CloseHandle(info_.hThread);
      ::CloseHandle(info_.hProcess);
    }
    if (error_file_ != INVALID_HANDLE_VALUE) ::CloseHandle(error_file_);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  bool started() const { return started_; }
  DWORD id() const { return info_.dwProcessId; }
  bool running() const { return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  std::optional<DWORD> exit_code(std::chrono::milliseconds wait) const {
    if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  HANDLE error_file_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION info_{};
};

class ProgramRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }

  void SetUp() override {
    // An installation as the installer lays it out, in a folder with a space.
    fs::create_directories(bin);
    fs::copy_file(test::beside_this_program(L"molavestra-viza.exe"), program);
    fs::copy_file(test::fake_tasklist(), install / "tasklist.exe");
    fs::copy_file(test::server_stand_in(), bin / "frankenphp.exe");
    write_file(bin / "Caddyfile", "# serves\n");
    write_file(bin / "php.ini", "; php\n");
    write_file(install / "htdocs" / "login.php", "<?php");
    fs::create_directories(seed.parent_path());
    sql(seed, "CREATE TABLE patient(nom TEXT); INSERT INTO patient VALUES ('Durand');");
    // Holding the port lock, any server still around is stale (left by an earlier run).
    ASSERT_TRUE(processes->kill_all("frankenphp.exe"));
    ASSERT_TRUE(eventually([] { return !port_open(); })) << "port 5051 is already in use";
  }

  void TearDown() override { (void)processes->kill_all("frankenphp.exe"); }

  std::vector<std::wstring> variables() const {
    return {L"PROGRAMDATA=" + (tmp / "pd").wstring(), L"MOLAVESTRA_TEST_EVENTS=" + events_file.wstring(),
            L"MOLAVESTRA_TEST_VIEWS=recording"};
  }

  std::vector<std::string> events() const {
    std::ifstream in(events_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The position of the first event `line` after position `after`, once it is there.
  std::optional<std::size_t> wait_event(const std::string& line, std::size_t after = 0) const {
    std::optional<std::size_t> at;
    eventually(
        [&] {
          const auto lines = events();
          for (std::size_t i = after; i < lines.size(); ++i) {
            if (lines[i] == line) {
              at = i;
              return true;
            }
          }
          return false;
        },
        kStep);
    return at;
  }
  std::string all_events() const {
    std::string text;
    for (const auto& line : events()) text += "  " + line + "\n";
    return text;
  }

  test::TempDir tmp;
  fs::path install = tmp / "Logiciels du cabinet" / "MolavestraViza";
  fs::path program = install / "molavestra-viza.exe";
  fs::path bin = install / "bin";
  fs::path seed = install / "htdocs" / "app" / "db" / "molavestra.db";
  fs::path root = tmp / "pd" / "MolavestraViza";
  fs::path events_file = tmp / "events";
  std::unique_ptr<ProcessControl> processes =
      win32::make_process_control({test::fake_tasklist(), test::system_taskkill()});
};

TEST_F(ProgramRoad, FromLaunchToQuitterWithTheServerAndTheBackup) {
  const fs::path database = root / "data" / "molavestra.db";
  Launched first(program, variables(), tmp / "first.err");
  ASSERT_TRUE(first.started());

  // The data root is prepared before the main window asks for the splash page.
  const auto splash = wait_event("view-page main index.html");
  ASSERT_TRUE(splash) << "no splash page asked; events:\n" << all_events();
  ASSERT_TRUE(fs::exists(database)) << "the splash came before the data root was prepared";
  EXPECT_EQ(sql(database, "SELECT nom FROM patient"), std::vector<std::string>{"Durand"}) << "the seed, copied";
  const auto tray = wait_event("tray-created");
  ASSERT_TRUE(tray) << all_events();

  // The server is started from the bin folder; once it answers, the login page is asked.
  const auto login = wait_event(kLoginScript, *splash);
  ASSERT_TRUE(login) << "no login page asked; events:\n" << all_events() << test::read_file(tmp / "first.err");
  EXPECT_FALSE(test::process_ids(L"frankenphp.exe").empty());
  EXPECT_TRUE(port_open());
  EXPECT_NE(test::read_file(root / "logs" / "frankenphp.log").find("args=run -c Caddyfile"), std::string::npos)
      << "the server's output goes to its log in the data root";

  // The practice works: a row that only the quit's backup can hold.
  sql(database, "INSERT INTO patient VALUES ('Martin')");

  // Closing the main window only hides it; a second launch brings it back and ends.
  HWND main_window = window_of(first.id(), webview::win32_backend::kWindowClass);
  ASSERT_NE(main_window, nullptr);
  ::PostMessageW(main_window, WM_CLOSE, 0, 0);
  const auto hidden = wait_event("window-hidden main", *login);
  ASSERT_TRUE(hidden) << all_events();
  EXPECT_FALSE(::IsWindowVisible(main_window));
  {
    Launched second(program, variables(), tmp / "second.err");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exit_code(kStep), 0u) << "a second launch hands over and ends";
  }
  const auto forwarded = wait_event("second-launch", *hidden);
  ASSERT_TRUE(forwarded) << all_events();
  EXPECT_TRUE(wait_event("window-shown main", *forwarded)) << all_events();
  EXPECT_TRUE(wait_event("view-focus main", *forwarded)) << all_events();
  EXPECT_TRUE(::IsWindowVisible(main_window));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(std::ranges::count(events(), "view-page main index.html"), 1) << "the second launch started nothing";

  // "Quitter" from the tray's own menu, chosen with the keyboard (the separator is passed
  // over), as the notification area's right click opens it.
  HWND shell_window = window_of(first.id(), webview::win32_backend::kHiddenWindowClass);
  ASSERT_NE(shell_window, nullptr);
  std::atomic<bool> typed = false;
  std::thread typist([&] {
    eventually(
        [&] {
          HWND menu = open_menu_of(first.id());
          if (!menu) return false;
          for (WPARAM key : {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}) {
            ::PostMessageW(menu, WM_KEYDOWN, key, 0);
            ::PostMessageW(menu, WM_KEYUP, key, 0);
          }
          typed = true;
          return true;
        },
        kStep);
  });
  const UINT context_menu = events()[*tray] == "tray-created" ? WM_CONTEXTMENU : WM_RBUTTONUP;
  ::PostMessageW(shell_window, webview::win32_backend::kTrayMessage, MAKEWPARAM(40, 40),
                 MAKELPARAM(context_menu, webview::win32_backend::kTrayIconId));
  typist.join();
  ASSERT_TRUE(typed) << "the tray menu never opened; events:\n" << all_events();
  EXPECT_TRUE(wait_event("menu-chosen quit", *forwarded)) << all_events();

  // The quit sequence: server stopped, a backup of the data as it was, status 0.
  EXPECT_EQ(first.exit_code(kStep), 0u) << all_events();
  EXPECT_TRUE(wait_event("exit 0", *forwarded)) << all_events();
  EXPECT_TRUE(eventually([] { return test::process_ids(L"frankenphp.exe").empty(); }, kStep)) << "server left running";
  EXPECT_FALSE(port_open());

  const std::string errors = test::read_file(tmp / "first.err");
  const std::string made = "[backup] sauvegarde creee : ";
  const auto line = errors.find(made);
  ASSERT_NE(line, std::string::npos) << errors;
  std::string folder_text = errors.substr(line + made.size());
  folder_text = folder_text.substr(0, folder_text.find_first_of("\r\n"));
  const fs::path folder(test::wide_from_utf8(folder_text));
  EXPECT_TRUE(fs::equivalent(folder.parent_path(), root / "backups")) << folder_text;
  EXPECT_EQ(sql(folder / "molavestra.db", "SELECT nom FROM patient ORDER BY nom"),
            (std::vector<std::string>{"Durand", "Martin"}));
}

}  // namespace
}  // namespace molavestra
