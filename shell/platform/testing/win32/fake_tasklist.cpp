// tasklist for tests under Wine, whose own prints nothing: the same command line
// (/FI "IMAGENAME eq <name>" /NH) and the same kind of output, read from Toolhelp32.
// MV_FAKE_TASKLIST_OUTPUT, when set, is printed instead (a French Windows's answer,
// for example).
#include "console_text.h"

#include <tlhelp32.h>

using namespace molavestra::test;

int main() {
  if (auto fixed = variable(L"MV_FAKE_TASKLIST_OUTPUT")) {
    write_oem(STD_OUTPUT_HANDLE, *fixed);
    return 0;
  }
  const std::vector<std::string> args = arguments();
  std::wstring wanted;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string prefix = "IMAGENAME eq ";
    if (args[i] == "/FI" && args[i + 1].starts_with(prefix)) wanted = wide_from_utf8(args[i + 1].substr(prefix.size()));
  }
  if (wanted.empty()) {
    write_oem(STD_ERROR_HANDLE, "ERROR: Invalid argument/option.\r\n");
    return 1;
  }
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::string found;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more != 0; more = ::Process32NextW(snapshot, &entry)) {
    // Wine gives the names in upper case: compare without case, print as given.
    if (::CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) != CSTR_EQUAL) continue;
    found += "\r\n" + utf8_from_wide(entry.szExeFile) + "    " + std::to_string(entry.th32ProcessID) +
             " Console                    1      1 000 K";
  }
  ::CloseHandle(snapshot);
  write_oem(STD_OUTPUT_HANDLE,
            found.empty() ? "INFO: No tasks are running which match the specified criteria.\r\n" : found + "\r\n");
  return 0;
}
