// Several processes inserting at once into one base through the DLL, with the
// rollback journal: none is refused. Windows locks files per handle, each
// process through its own copy of the DLL's SQLite. (On Linux,
// gateway_busy_test runs the same with forked children.)
#include "support.h"

#include <windows.h>

#include <process.h>

#include <string>
#include <vector>

namespace {

using molavestra::test::create_visit_table;
using molavestra::test::Sqlite;
using molavestra::test::TempDir;

// gateway_write_worker.exe, beside this program.
std::wstring worker_program() {
  std::wstring self(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"gateway_write_worker.exe";
}

// _wspawnv joins the arguments with spaces: each is quoted (none holds a quote).
std::wstring quoted(const std::string& ascii) { return L"\"" + std::wstring(ascii.begin(), ascii.end()) + L"\""; }

TEST(Processes, ConcurrentProcessesLoseNoWrite) {
  constexpr int processes = 6;
  constexpr int writes = 150;
  TempDir dir;
  const std::string db = dir.file("shared.db");
  create_visit_table(db);
  const std::wstring program = worker_program();
  std::vector<intptr_t> children;
  for (int w = 0; w < processes; ++w) {
    const std::wstring args[] = {quoted("gateway_write_worker"), quoted(db), quoted(std::to_string(w)),
                                 quoted(std::to_string(writes))};
    const wchar_t* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), nullptr};
    const intptr_t child = _wspawnv(_P_NOWAIT, program.c_str(), argv);
    ASSERT_NE(child, -1) << "cannot start gateway_write_worker.exe";
    children.push_back(child);
  }
  for (const intptr_t child : children) {
    int status = -1;
    EXPECT_NE(_cwait(&status, child, 0), -1);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(Sqlite(db).rows("SELECT count(*) FROM visit"), std::to_string(processes * writes));
}

}  // namespace
