#pragma once
// For the Windows tests: the helper programs built beside them (a tasklist that reads
// Toolhelp32, a taskkill that refuses, the frankenphp.exe stand-in), the processes of
// a name as Toolhelp32 lists them (and eventually.h, which its users wait with).

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "eventually.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace molavestra::test {

inline std::filesystem::path beside_this_program(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD got = ::GetModuleFileNameW(nullptr, buffer, 32768);
  return std::filesystem::path(std::wstring(buffer, got)).parent_path() / name;
}

inline std::filesystem::path fake_tasklist() { return beside_this_program(L"mv_fake_tasklist.exe"); }
inline std::filesystem::path fake_taskkill() { return beside_this_program(L"mv_fake_taskkill.exe"); }
inline std::filesystem::path server_stand_in() { return beside_this_program(L"mv_frankenphp_stand_in.exe"); }

inline std::filesystem::path system_taskkill() {
  wchar_t buffer[MAX_PATH];
  const UINT got = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, got)) / L"taskkill.exe";
}

// Process ids of the live processes with this image name (compared without case).
inline std::vector<DWORD> process_ids(const std::wstring& image_name) {
  std::vector<DWORD> ids;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more != 0; more = ::Process32NextW(snapshot, &entry)) {
    if (::CompareStringOrdinal(entry.szExeFile, -1, image_name.c_str(), -1, TRUE) == CSTR_EQUAL) {
      ids.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return ids;
}

}  // namespace molavestra::test
