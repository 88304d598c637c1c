// Once loaded, molavestra_corvane.dll stays for the life of the process, as the
// Linux library does with -z nodelete: PHP loads it again for each request and
// frees it at the end, which would otherwise map, relocate and initialise it and
// its C++ runtime anew on every request of a server worker.
#include <windows.h>

namespace {
const char anchor = 0;  // any address inside this DLL
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&anchor), &self);
  }
  return TRUE;
}
