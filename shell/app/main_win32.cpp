// molavestra-viza.exe: the program on the Win32 window shell, each window showing a
// WebView2 view.

#include "app/program.h"
#include "platform/layout_environment.h"
#include "platform/utf8_path.h"
#include "server/etat_initialisation.h"
#include "webview/webview2/webview2_runtime.h"
#include "webview/webview2/webview2_view.h"
#include "webview/win32/recording_view.h"
#include "webview/win32/win32_window_shell.h"

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace molavestra;

// The webview's per-user data (cookies, storage, cache): %LOCALAPPDATA%\MolavestraViza\WebView2.
fs::path webview_data_folder() {
  PWSTR local = nullptr;
  fs::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) && local) {
    folder = fs::path(local) / L"MolavestraViza" / L"WebView2";
  }
  ::CoTaskMemFree(local);
  if (folder.empty()) folder = fs::temp_directory_path() / L"MolavestraViza" / L"WebView2";
  return folder;
}

// The program's .ico in its resources (molavestra_windows_resources gives it id 1).
constexpr int kProgramIconResource = 1;

// Exit status when this machine has no webview runtime: the program can show nothing.
constexpr int kNoWebviewRuntime = 2;

// `molavestra-viza.exe --quitter`: what the installer and the uninstaller run before they
// replace or remove the program's files. It asks the program running in this session to
// quit as from its tray (server stopped, backup made), waits for it, and ends: 0 when no
// program runs any more, 1 when it still runs after the wait.
constexpr std::wstring_view kQuitOption = L"--quitter";
constexpr std::chrono::seconds kQuitWait{60};
constexpr int kStillRunning = 1;

bool asked_to_quit_running_program() {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  bool found = false;
  for (int i = 1; args && i < count; ++i) found = found || kQuitOption == args[i];
  ::LocalFree(args);
  return found;
}

// The test hook's events file; empty when the hook is off (a practice's run).
fs::path test_events_file() {
  auto events = Program::environment("MOLAVESTRA_TEST_EVENTS");
  return events && !events->empty() ? path_from_utf8(*events) : fs::path();
}

// Tests under Wine, where no webview runtime exists, run the whole program with views
// that record what they are asked instead of showing it. Only with the test hook on:
// a practice's run always has the real webview.
bool recording_views_asked(const fs::path& test_events) {
  return !test_events.empty() && Program::environment("MOLAVESTRA_TEST_VIEWS") == "recording";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (asked_to_quit_running_program()) {
    const auto outcome = webview::ask_running_to_quit(std::string(kApplicationId), kQuitWait);
    return outcome == webview::QuitOutcome::still_running ? kStillRunning : 0;
  }

  // One program per user session: a later launch only brings the running one forward,
  // before it prepares or starts anything.
  if (webview::claim_launch(std::string(kApplicationId)) == webview::Launch::forwarded) return 0;

  webview::Win32ShellOptions options;
  options.window_icon = Program::icon();
  options.icon_resource = kProgramIconResource;
  options.test_events = test_events_file();
  options.application_origin = kLocalUrl;

  // WebView2 wants a single-threaded apartment on the UI thread; the shell's own COM
  // uses (opening files and folders) as well.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  if (recording_views_asked(options.test_events)) {
    Program program;
    options.views = webview::recording_views(program.pages());
    return run_program(program, webview::Win32WindowShell::create(std::move(options), program.handlers()));
  }

  auto program_path = system_layout_environment().program_path();
  const fs::path program_dir = program_path ? program_path->parent_path() : fs::path(L".");
  const fs::path data_folder = webview_data_folder();
  auto environment = webview::webview2::create_environment(program_dir, data_folder);
  if (!environment) {
    // Nothing prepared or started yet: the practice's data is untouched.
    std::fprintf(stderr, "erreur au lancement de MolavestraViza : %s\n", environment.error().detail.c_str());
    ::MessageBoxW(nullptr, webview::webview2::kMissingRuntimeText, webview::webview2::kMissingRuntimeTitle,
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return kNoWebviewRuntime;
  }

  Program program;
  options.views = webview::webview2::view_factory({
      .environment = *environment,
      .pages = program.pages(),
      .page_scripts =
          Program::page_scripts({"/scripts/webview2_transport.js", "/scripts/bridge.js", "/scripts/links.js"}),
      .renew_environment = [program_dir, data_folder]() -> Microsoft::WRL::ComPtr<ICoreWebView2Environment> {
        auto renewed = webview::webview2::create_environment(program_dir, data_folder);
        return renewed ? *renewed : nullptr;
      },
  });
  return run_program(program, webview::Win32WindowShell::create(std::move(options), program.handlers()));
}
