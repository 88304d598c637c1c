// molavestra_corvane.dll stays loaded once loaded, whatever the caller frees
// (the Linux library's -z nodelete is checked by gateway_exports_test). This
// program does not link the DLL: it loads it as PHP does.
#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(Pin, TheDllStaysLoadedAfterItIsFreed) {
  ASSERT_EQ(GetModuleHandleW(L"molavestra_corvane.dll"), nullptr);
  HMODULE dll = LoadLibraryW(L"molavestra_corvane.dll");
  ASSERT_NE(dll, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(dll, "corvane_version"), nullptr);
  EXPECT_TRUE(FreeLibrary(dll));
  EXPECT_EQ(GetModuleHandleW(L"molavestra_corvane.dll"), dll);
  // Another load and free changes nothing either.
  EXPECT_EQ(LoadLibraryW(L"molavestra_corvane.dll"), dll);
  EXPECT_TRUE(FreeLibrary(dll));
  EXPECT_EQ(GetModuleHandleW(L"molavestra_corvane.dll"), dll);
}

}  // namespace
