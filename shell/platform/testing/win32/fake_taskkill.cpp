// taskkill that refuses, for the failure texts of a stop: exits with
// MV_FAKE_TASKKILL_EXIT and writes MV_FAKE_TASKKILL_ERRORS to standard error in the OEM
// code page, as taskkill does on a Windows in another language.
#include "console_text.h"

#include <cstdlib>

using namespace molavestra::test;

int main() {
  write_oem(STD_ERROR_HANDLE, variable(L"MV_FAKE_TASKKILL_ERRORS").value_or(""));
  return std::atoi(variable(L"MV_FAKE_TASKKILL_EXIT").value_or("1").c_str());
}
