// The supervision scenarios on Windows: the frankenphp.exe stand-in (serving
// 127.0.0.1:5051, or never listening with a "quiet" Caddyfile), processes listed
// through a Toolhelp32 tasklist (Wine's own lists nothing) and stopped by the system's
// taskkill.
#include "supervision_fixture.h"

#include "console_text.h"
#include "platform/win32/win32_process_control.h"
#include "test_programs.h"

namespace molavestra::test {

namespace fs = std::filesystem;

namespace {

const std::wstring kListener = L"mv-listener.exe";

}  // namespace

ProcessControl& supervision_processes() {
  static const std::unique_ptr<ProcessControl> processes =
      win32::make_process_control({fake_tasklist(), system_taskkill()});
  return *processes;
}

std::string program_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

namespace {

void install_stand_in_with(const fs::path& bin, const char* caddyfile) {
  fs::create_directories(bin);
  fs::copy_file(server_stand_in(), bin / kServerProgramName, fs::copy_options::overwrite_existing);
  write_file(bin / "Caddyfile", caddyfile);
}

}  // namespace

void install_stand_in(const fs::path& install) {
  install_stand_in_with(install / "bin", "# serves\n");
  write_file(install / "htdocs" / "login.php", "<?php echo 'login';\n");
}

void install_quiet_server(const fs::path& bin, bool counting) {
  install_stand_in_with(bin, counting ? "quiet count\n" : "quiet\n");
}

std::vector<ProcessId> running_servers() {
  std::vector<ProcessId> ids;
  for (const DWORD id : process_ids(wide_from_utf8(kServerProgramName))) ids.push_back(id);
  return ids;
}

void expect_no_server_left() { EXPECT_TRUE(running_servers().empty()); }

int run_in_bin(const fs::path& bin, const std::vector<std::string>& arguments) {
  const fs::path shell_folder = fs::current_path();
  fs::current_path(bin);
  auto ran = win32::run_tool(bin / kServerProgramName, arguments);
  fs::current_path(shell_folder);
  EXPECT_TRUE(ran) << ran.error();
  return ran ? static_cast<int>(ran->exit_code) : -1;
}

std::string make_unrunnable(const fs::path& program) {
  fs::remove(program);
  write_file(program, "not a program");
  return {};
}

std::string not_a_folder_text() { return {}; }

void expect_server_output_in(ProcessId, const fs::path&) {
  // Windows shows no other process's handles to a test; the log's contents say it.
}

InheritableHandle::InheritableHandle() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

InheritableHandle::~InheritableHandle() {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

std::vector<std::string> start_foreign_listener(const fs::path& base) {
  // The same program under another image, outside the bin folder: not our server.
  const fs::path folder = base / "listener";
  fs::create_directories(folder);
  fs::copy_file(server_stand_in(), folder / kListener);
  write_file(folder / "Caddyfile", "# serves\n");
  SpawnRequest request;
  request.program = folder / kListener;
  request.arguments = {"run", "-c", "Caddyfile"};
  request.working_dir = folder;
  EXPECT_TRUE(supervision_processes().spawn_detached(request));
  std::vector<DWORD> ids;
  EXPECT_TRUE(eventually([&] { return (ids = process_ids(kListener)).size() == 1; }));
  // Windows names the listener's process; Wine names none, and then it is another
  // account's, as far as the shell can tell.
  std::vector<std::string> names{"programme d'un autre compte) : "};
  if (!ids.empty()) names.insert(names.begin(), "mv-listener.exe, pid " + std::to_string(ids.front()) + ") : ");
  return names;
}

void stop_foreign_listeners() { (void)supervision_processes().kill_all(utf8_from_wide(kListener)); }

}  // namespace molavestra::test
