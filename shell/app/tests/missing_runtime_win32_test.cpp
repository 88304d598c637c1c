// molavestra-viza.exe on a machine without the WebView2 runtime (as under Wine): a native
// message in French says what to install, and the program ends with a non-zero status
// once it is read, having prepared and started nothing.
#include "console_text.h"
#include "temp_dir.h"
#include "test_programs.h"
#include "webview/webview2/webview2_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// What the test reads off the program's message box: the window to answer it, its caption, and the
// text of its Static children run together.
struct Dialog {
  HWND window = nullptr;
  std::wstring title;
  std::wstring text;
};

// State handed through EnumWindows: the process to search, and the first matching window once
// found.
struct Search {
  DWORD process = 0;
  HWND found = nullptr;
};

// Matches a visible window of the standard dialog class #32770 owned by the launched process.
// Returning FALSE stops the enumeration at the first match.
BOOL CALLBACK find_dialog(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t kind[64] = {};
  ::GetClassNameW(window, kind, 64);
  if (owner == search->process && std::wstring(kind) == L"#32770" && ::IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

std::wstring window_text(HWND window) {
  // Sized for the text plus its terminating null, then cut to the count GetWindowTextW returns, so
  // a window without text gives an empty string.
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

BOOL CALLBACK collect_static_text(HWND child, LPARAM data) {
  wchar_t kind[64] = {};
  ::GetClassNameW(child, kind, 64);
  // Static controls are appended in enumeration order with nothing between them, so several pieces
  // of text join without separators.
  if (std::wstring(kind) == L"Static") *reinterpret_cast<std::wstring*>(data) += window_text(child);
  return TRUE;
}

// The program started in `folder` with PROGRAMDATA pointing into `data_root`.
class Launched {
 public:
  Launched(const fs::path& program, const fs::path& data_root) {
    std::wstring environment;
    // Copies the test's own environment but drops any PROGRAMDATA entry, in any letter case, so
    // the program sees only the one pointing into data_root. Each entry keeps its null; the
    // block's final null comes from the string's terminator.
    for (const wchar_t* entry = ::GetEnvironmentStringsW(); *entry; entry += std::wcslen(entry) + 1) {
      if (_wcsnicmp(entry, L"PROGRAMDATA=", 12) != 0) environment += std::wstring(entry) + L'\0';
    }
    environment += L"PROGRAMDATA=" + data_root.wstring() + L'\0';
    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CREATE_UNICODE_ENVIRONMENT is needed because the block is built from wide strings. The
    // working folder is the program's own folder.
    started_ = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                environment.data(), program.parent_path().c_str(), &startup, &info_) != 0;
  }
  ~Launched() {
    if (!started_) return;
    // A program still running at this point, after a failed step, is killed with status 99 so the
    // next case can start its own instance.
    if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info_.hProcess, 99);
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }

  bool started() const { return started_; }

  std::optional<Dialog> dialog() {
    Search search{info_.dwProcessId};
    // Polls until the dialog shows; if it never appears within eventually's limit, the result is
    // nullopt.
    if (!eventually([&] {
          ::EnumWindows(&find_dialog, reinterpret_cast<LPARAM>(&search));
          return search.found != nullptr;
        })) {
      return std::nullopt;
    }
    Dialog dialog{search.found, window_text(search.found), {}};
    ::EnumChildWindows(search.found, &collect_static_text, reinterpret_cast<LPARAM>(&dialog.text));
    return dialog;
  }

  bool running() const { return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }

  std::optional<DWORD> exit_code() const {
    // Waits at most 20 seconds. A program still running after that gives nullopt rather than an
    // exit code.
    if (::WaitForSingleObject(info_.hProcess, 20000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

TEST(MissingWebviewRuntime, TheProgramSaysWhatToInstallAndEndsOnceItIsRead) {
  test::TempDir tmp;
  const fs::path installed = test::beside_this_program(L"molavestra-viza.exe");
  ASSERT_TRUE(fs::exists(installed));
  ASSERT_TRUE(fs::exists(installed.parent_path() / L"WebView2Loader.dll")) << "the loader ships beside the program";
  // The same program without its loader beside it: a damaged installation says the same.
  fs::create_directories(tmp / "alone");
  fs::copy_file(installed, tmp / "alone" / "molavestra-viza.exe");

  struct Case {
    const char* what;
    fs::path program;
  };
  // One after the other: the program runs once per user session.
  for (const Case& c :
       {Case{"runtime missing", installed}, Case{"loader missing", tmp / "alone" / "molavestra-viza.exe"}}) {
    SCOPED_TRACE(c.what);
    // Each case gets its own data root, "data-a" or "data-b", so one run's files cannot spoil the
    // other's emptiness check.
    const fs::path data_root = tmp / (std::string("data-") + (c.program == installed ? "a" : "b"));
    fs::create_directories(data_root);
    Launched program(c.program, data_root);
    ASSERT_TRUE(program.started());
    auto dialog = program.dialog();
    ASSERT_TRUE(dialog) << "no message shown";
    EXPECT_EQ(dialog->title, webview::webview2::kMissingRuntimeTitle);
    EXPECT_EQ(dialog->text, webview::webview2::kMissingRuntimeText);
    EXPECT_TRUE(program.running()) << "the message waits for the user";
    EXPECT_TRUE(fs::is_empty(data_root)) << "nothing prepared before the webview exists";

    ::PostMessageW(dialog->window, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program.exit_code(), 2u);
  }
}

}  // namespace
}  // namespace molavestra
