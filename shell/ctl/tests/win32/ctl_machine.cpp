// molavestra-ctl.exe on Windows: the program copied into a temporary installation with
// the frankenphp.exe stand-in in its bin folder and a Toolhelp32 tasklist beside it
// (Wine's own lists nothing); taskkill is the system's.
#include "ctl_fixture.h"

#include "console_text.h"
#include "platform/process_control.h"
#include "platform/win32/win32_process_control.h"
#include "server_port.h"
#include "test_programs.h"

#include <sqlite3.h>
#include <winsock2.h>

namespace molavestra::test {

namespace fs = std::filesystem;

namespace {

// The server's program name: servers() looks processes up by it, and start_silent_server and
// start_server_elsewhere start copies under it.
const std::wstring kServer = L"frankenphp.exe";
// A second name keeps the foreign listener apart, so killing it by name leaves the server's
// processes alone.
const std::wstring kListener = L"mv-listener.exe";

// Every '\r' is removed, not only those before '\n', so "ERREUR : Acces refuse.\r\n" compares as
// "ERREUR : Acces refuse.\n".
std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// sqlite3_open takes a UTF-8 file name, so the wide path is converted first.
std::string text(const fs::path& path) { return utf8_from_wide(path.wstring()); }

}  // namespace

struct CtlMachine::State {
  fs::path tmp;
  fs::path install;
  // Counts started copies so that each one gets its own folder (copy-1, copy-2, ...).
  int copies = 0;
  // Processes are listed by the fake tasklist because Wine's own lists nothing, and they are
  // killed by the system taskkill.
  std::unique_ptr<ProcessControl> processes = win32::make_process_control({fake_tasklist(), system_taskkill()});

  // A copy of the stand-in started under `name`, from a folder of its own.
  void start_copy(const std::wstring& name, const char* caddyfile) {
    // The counter is raised before use, so the first copy goes in copy-1. A fresh folder per copy
    // keeps copy_file from meeting a file that already exists.
    const fs::path folder = tmp / ("copy-" + std::to_string(++copies));
    fs::create_directories(folder);
    fs::copy_file(server_stand_in(), folder / name);
    write_file(folder / "Caddyfile", caddyfile);
    SpawnRequest request;
    request.program = folder / name;
    // The relative "Caddyfile" is resolved against working_dir, so each copy reads the Caddyfile
    // written beside it.
    request.arguments = {"run", "-c", "Caddyfile"};
    request.working_dir = folder;
    EXPECT_TRUE(processes->spawn_detached(request));
    // Waits for exactly one process under that name. A second copy under the same name, while the
    // first still runs, makes this expectation fail.
    EXPECT_TRUE(eventually([&] { return process_ids(name).size() == 1; }));
  }
};

const std::size_t CtlMachine::kReportLines = 15;
const char* const CtlMachine::kServingLogLine = "listening on 127.0.0.1:5051";

CtlMachine::CtlMachine(const fs::path& tmp) : state_(std::make_unique<State>()) {
  // The static lambda runs WSAStartup once per process, however many machines are built, and each
  // constructor checks the result it kept.
  static const bool sockets = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  EXPECT_TRUE(sockets);
  state_->tmp = tmp;
  state_->install = tmp / "install";
  const fs::path bin = state_->install / "bin";
  fs::create_directories(bin);
  // The tool and the fake tasklist sit side by side, because the tool runs the tasklist found
  // beside it.
  fs::copy_file(beside_this_program(L"molavestra-ctl.exe"), state_->install / "molavestra-ctl.exe");
  fs::copy_file(fake_tasklist(), state_->install / "tasklist.exe");
  fs::copy_file(server_stand_in(), bin / kServer);
  write_file(bin / "Caddyfile", "# serves\n");
  // Placeholder bundle files, so the presence checks pass; tests remove some of them to make those
  // checks fail.
  for (const char* f : {"php.ini", "libwatcher-c.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"}) {
    write_file(bin / f, "x");
  }
  write_file(state_->install / "htdocs" / "login.php", "<?php");
  ::SetEnvironmentVariableW(L"PROGRAMDATA", (tmp / "pd").c_str());
  ::SetEnvironmentVariableW(L"MOLAVESTRA_BIN_DIR", nullptr);
  // Holding the port lock, any server still around is stale (left by an earlier run).
  EXPECT_TRUE(state_->processes->kill_all("frankenphp.exe"));
}

// Kills both names, so that servers and listeners started during the test do not outlive it;
// failures are ignored here.
CtlMachine::~CtlMachine() {
  (void)state_->processes->kill_all("frankenphp.exe");
  (void)state_->processes->kill_all(utf8_from_wide(kListener));
}

// The constructor points PROGRAMDATA at tmp/pd, so the tool keeps its data under this folder.
fs::path CtlMachine::root() const { return state_->tmp / "pd" / "MolavestraViza"; }

fs::path CtlMachine::bin() const { return state_->install / "bin"; }

// Each variable is saved, set or unset for this run, then restored. For example, an unset
// MV_FAKE_TASKKILL_EXIT is saved as nullopt, set to "1", and removed after the run. A variable
// that is empty also reads back as 0 and is restored as unset.
CtlRun CtlMachine::ctl(const std::vector<std::string>& args, const EnvChanges& more) {
  // The started program inherits this process's environment: changed for this run only.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  for (const auto& [name, value] : more) {
    const std::wstring wide = wide_from_utf8(name);
    wchar_t buffer[32768];
    const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), buffer, 32768);
    saved.emplace_back(wide, got > 0 ? std::optional<std::wstring>(std::wstring(buffer, got)) : std::nullopt);
    ::SetEnvironmentVariableW(wide.c_str(), value ? wide_from_utf8(*value).c_str() : nullptr);
  }
  auto ran = win32::run_tool(state_->install / "molavestra-ctl.exe", args);
  for (const auto& [name, value] : saved) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  // When the tool could not be run at all, the status is -1 and the error text stands in r.err.
  if (!ran) return {-1, "", ran.error()};
  return {static_cast<int>(ran->exit_code), without_cr(ran->output), without_cr(ran->errors)};
}

// A real SQLite file with one table and one row, so that the checks find a readable database.
void CtlMachine::install_database() {
  fs::create_directories(root() / "data");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(text(root() / "data" / "molavestra.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE patient(nom TEXT); INSERT INTO patient VALUES ('Durand');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Removes the whole bin folder: the server program, its Caddyfile and the DLLs.
void CtlMachine::lose_the_installation() { fs::remove_all(bin()); }

std::vector<ProcessId> CtlMachine::servers() const {
  std::vector<ProcessId> ids;
  for (const DWORD id : process_ids(kServer)) ids.push_back(id);
  return ids;
}

bool CtlMachine::port_open() { return test::server_port_open(); }

void CtlMachine::start_silent_server() { state_->start_copy(kServer, "quiet\n"); }

// The first name is the one Wine gives, followed by one name per running listener id as Windows
// gives them, so a test can accept any of these names.
std::vector<std::string> CtlMachine::start_foreign_listener() {
  state_->start_copy(kListener, "# serves\n");
  // Windows names the process; Wine names none (then: another account's).
  std::vector<std::string> names{"programme d'un autre compte"};
  for (const DWORD id : process_ids(kListener)) names.push_back("mv-listener.exe, pid " + std::to_string(id));
  return names;
}

void CtlMachine::start_server_elsewhere() { state_->start_copy(kServer, "# serves\n"); }

void CtlMachine::stop_foreign_listener() { EXPECT_TRUE(state_->processes->kill_all(utf8_from_wide(kListener))); }

}  // namespace molavestra::test
