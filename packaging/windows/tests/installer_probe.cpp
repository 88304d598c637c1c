// The installer test's Windows side, in four roles (output in UTF-8, one item a line):
//
//   mv_installer_probe                     packed as molavestra-viza.exe: prints the path
//                                          it runs from, so the test sees which program a
//                                          shortcut starts
//   mv_installer_probe run <command line>  runs the command line as given (Windows reads
//                                          "/D=C:\a b" and a registered uninstall command
//                                          only unquoted, as one line) and waits for it
//                                          and every process it started: the uninstaller
//                                          hands over to a copy of itself and returns at
//                                          once; exits with the command's status
//   mv_installer_probe shortcut <name.lnk> resolves <common Start-menu programs>\<name.lnk>
//                                          with IShellLinkW: "target=", "folder="
//                                          (exit 3 when the shortcut is missing)
//   mv_installer_probe uninstall-key <key> the text values of HKLM\...\Uninstall\<key>
//                                          in the 64-bit view: "<name>=<value>"
//                                          (exit 3 when the key is missing)
//   mv_installer_probe run-alone <command line>
//                                          runs it and waits for that process only, as
//                                          a script or a deployment tool does
//   mv_installer_probe serve <events file> [refuse]
//                                          the running program: claims the program's id
//                                          in this session with the real window shell
//                                          and quits when asked to (not with "refuse");
//                                          its events go to the file ("setup-done",
//                                          "quit-request", "exit 0")
//   mv_installer_probe --quitter           as molavestra-viza.exe --quitter, waiting 5 s:
//                                          0 when no program runs any more, 1 otherwise
//   copied as icacls.exe                   appends its command line to icacls-calls.txt
//                                          beside itself and succeeds
//   packed as the WebView2 installer       (MicrosoftEdgeWebView2RuntimeInstaller.exe) with
//                                          "/silent /install": registers a runtime as
//                                          Microsoft's does ("pv" for the machine) and
//                                          counts its runs ("mv-runs")
//   mv_installer_probe webview2            the runtime's "pv" for the machine, and the runs
//                                          of the stand-in installer (exit 3: no runtime)
#include "console_text.h"
#include "webview/win32/win32_window_shell.h"

#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace molavestra::test;

namespace {

void print(const std::string& line) { write_raw(STD_OUTPUT_HANDLE, line + "\n"); }

int fail(const std::string& message, int status = 1) {
  write_raw(STD_ERROR_HANDLE, "mv_installer_probe: " + message + "\n");
  return status;
}

std::wstring module_path() {
  std::vector<wchar_t> buffer(32768);
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::wstring(buffer.data(), size);
}

// The id the program claims (app/program.h): the installer reaches it through that.
constexpr const char* kProgramId = "com.molavestra.viza";

int run_alone(const std::wstring& command_line) {
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process) == 0)
    return fail("cannot start " + utf8_from_wide(command_line));
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

int serve(const std::string& events, bool refuse) {
  using namespace molavestra::webview;
  if (claim_launch(kProgramId) == Launch::forwarded) return fail("already running", 3);
  Win32ShellOptions options;
  options.test_events = wide_from_utf8(events);
  ShellHandlers handlers;
  WindowShell* running = nullptr;
  handlers.quit_request = [&] {
    if (!refuse && running != nullptr) running->request_exit(0);
  };
  auto shell = Win32WindowShell::create(std::move(options), std::move(handlers));
  if (!shell) return fail(shell.error());
  running = shell->get();
  return (*shell)->run([] { return std::expected<void, std::string>(); });
}

constexpr const wchar_t* kWebView2Client =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

int install_webview2(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"/silent", "/install"}) return fail("unexpected arguments", 2);
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWebView2Client, 0, nullptr, 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
    return fail("cannot register the runtime");
  const std::wstring version = L"131.0.2903.40";
  DWORD runs = 0;
  DWORD size = sizeof runs;
  ::RegQueryValueExW(key, L"mv-runs", nullptr, nullptr, reinterpret_cast<BYTE*>(&runs), &size);
  ++runs;
  ::RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                   static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
  ::RegSetValueExW(key, L"mv-runs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&runs), sizeof runs);
  ::RegCloseKey(key);
  return 0;
}

int print_webview2() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWebView2Client, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return fail("no runtime", 3);
  wchar_t version[256] = {};
  DWORD size = sizeof version - sizeof(wchar_t);
  DWORD runs = 0;
  DWORD runs_size = sizeof runs;
  ::RegQueryValueExW(key, L"pv", nullptr, nullptr, reinterpret_cast<BYTE*>(version), &size);
  ::RegQueryValueExW(key, L"mv-runs", nullptr, nullptr, reinterpret_cast<BYTE*>(&runs), &runs_size);
  ::RegCloseKey(key);
  print("pv=" + utf8_from_wide(version));
  print("runs=" + std::to_string(runs));
  return 0;
}

int record_call() {
  const std::wstring self = module_path();
  const std::wstring calls = self.substr(0, self.find_last_of(L'\\') + 1) + L"icacls-calls.txt";
  std::ofstream out(std::filesystem::path(calls), std::ios::app | std::ios::binary);
  out << utf8_from_wide(::GetCommandLineW()) << "\n";
  return out ? 0 : 1;
}

int run_and_wait(const std::wstring& command_line) {
  // The job takes the command's descendants too: it is empty once they have all ended.
  // The desktop first: Wine starts its desktop process (explorer.exe /desktop, which
  // never ends) from the first process that needs it, which must not be one in the job.
  ::GetDesktopWindow();
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail("no job object");
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                       &process) == 0) {
    ::CloseHandle(job);
    return fail("cannot start " + utf8_from_wide(command_line));
  }
  if (::AssignProcessToJobObject(job, process.hProcess) == 0) {
    ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(job);
    return fail("cannot follow " + utf8_from_wide(command_line));
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) == 0) {
      ::CloseHandle(job);
      return fail("cannot follow the processes of " + utf8_from_wide(command_line));
    }
    if (info.ActiveProcesses == 0) break;
    ::Sleep(100);
  }
  ::CloseHandle(job);
  return static_cast<int>(status);
}

int resolve_shortcut(const std::wstring& name) {
  PWSTR programs = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &programs)))
    return fail("common programs folder unknown");
  const std::wstring path = std::wstring(programs) + L"\\" + name;
  ::CoTaskMemFree(programs);
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail("no shortcut " + utf8_from_wide(path), 3);

  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail("COM not available");
  int status = 0;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
    status = fail("no ShellLink object");
  } else if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) ||
             FAILED(file->Load(path.c_str(), STGM_READ))) {
    status = fail("cannot read " + utf8_from_wide(path));
  } else {
    std::vector<wchar_t> target(32768);
    std::vector<wchar_t> folder(32768);
    // The path as stored: no search for a moved target.
    if (FAILED(link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH)) ||
        FAILED(link->GetWorkingDirectory(folder.data(), static_cast<int>(folder.size())))) {
      status = fail("cannot read the target of " + utf8_from_wide(path));
    } else {
      print("target=" + utf8_from_wide(target.data()));
      print("folder=" + utf8_from_wide(folder.data()));
    }
  }
  if (file != nullptr) file->Release();
  if (link != nullptr) link->Release();
  ::CoUninitialize();
  return status;
}

int print_uninstall_key(const std::wstring& name) {
  const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return fail("no key HKLM\\" + utf8_from_wide(path), 3);
  for (DWORD index = 0;; ++index) {
    std::vector<wchar_t> value_name(16384);
    auto name_size = static_cast<DWORD>(value_name.size());
    DWORD type = 0;
    std::vector<BYTE> data(65536);
    auto data_size = static_cast<DWORD>(data.size());
    if (::RegEnumValueW(key, index, value_name.data(), &name_size, nullptr, &type, data.data(), &data_size) !=
        ERROR_SUCCESS)
      break;
    const std::wstring value_text(value_name.data(), name_size);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data_size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      print(utf8_from_wide(value_text) + "=" + utf8_from_wide(text));
    } else if (type == REG_DWORD && data_size == sizeof(DWORD)) {
      DWORD number = 0;
      std::memcpy(&number, data.data(), sizeof number);
      print(utf8_from_wide(value_text) + "=" + std::to_string(number));
    }
  }
  ::RegCloseKey(key);
  return 0;
}

}  // namespace

int main() {
  const std::wstring self = module_path();
  std::wstring name = self.substr(self.find_last_of(L'\\') + 1);
  for (wchar_t& c : name) c = static_cast<wchar_t>(::towlower(c));
  if (name == L"icacls.exe") return record_call();

  const std::vector<std::string> args = arguments();
  if (name == L"microsoftedgewebview2runtimeinstaller.exe") return install_webview2(args);
  if (args.size() == 1 && args[0] == "webview2") return print_webview2();
  if (args.size() == 1 && args[0] == "--quitter") {
    using molavestra::webview::QuitOutcome;
    return molavestra::webview::ask_running_to_quit(kProgramId, std::chrono::seconds(5)) == QuitOutcome::still_running
               ? 1
               : 0;
  }
  if (args.size() == 2 && args[0] == "run-alone") return run_alone(wide_from_utf8(args[1]));
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "refuse")) && args[0] == "serve")
    return serve(args[1], args.size() == 3);
  if (args.empty()) {
    print(utf8_from_wide(module_path()));
    return 0;
  }
  if (args.size() == 2 && args[0] == "run") return run_and_wait(wide_from_utf8(args[1]));
  if (args.size() == 2 && args[0] == "shortcut") return resolve_shortcut(wide_from_utf8(args[1]));
  if (args.size() == 2 && args[0] == "uninstall-key") return print_uninstall_key(wide_from_utf8(args[1]));
  return fail(
      "usage: mv_installer_probe [run <command line> | run-alone <command line> | shortcut <name.lnk> | "
      "uninstall-key <key> | serve <events file> [refuse] | --quitter | webview2]",
      2);
}
