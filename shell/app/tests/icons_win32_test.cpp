// The program's icons on Windows: windows take the icon resource (this test program
// carries the program's own .ico) at the sizes the system asks for, not a 16x16 image
// scaled up; without that resource the compiled-in image is still there.
#include "app/default_icon.h"
#include "webview/win32/win32_window_shell.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace molavestra {
namespace {

SIZE icon_size(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return {0, 0};
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  SIZE size{bitmap.bmWidth, info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2};
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return size;
}

TEST(ProgramIcons, WindowsTakeTheIconResourceAtTheSystemsSizes) {
  struct Case {
    const char* what;
    int resource;
    SIZE big;
    SIZE little;
  };
  const int large_side = GetSystemMetrics(SM_CXICON);
  const int small_side = GetSystemMetrics(SM_CXSMICON);
  const Case cases[] = {
      {"the program's .ico", 1, {large_side, large_side}, {small_side, small_side}},
      // A resource the program does not have: the compiled-in 16x16 image.
      {"no such resource", 77, {16, 16}, {16, 16}},
      {"no resource asked for", 0, {16, 16}, {16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    webview::Win32ShellOptions options;
    options.window_icon = webview::Icon{16, 16, kDefaultIconRgba};
    options.icon_resource = c.resource;
    auto shell = webview::Win32WindowShell::create(std::move(options), {});
    ASSERT_TRUE(shell) << shell.error();
    HWND window = nullptr;
    const int code = (*shell)->run([&]() -> std::expected<void, std::string> {
      auto made = (*shell)->create_window({.label = "main", .page = "index.html", .title = "MolavestraViza"});
      if (!made) return made;
      EnumThreadWindows(
          GetCurrentThreadId(),
          [](HWND candidate, LPARAM found) -> BOOL {
            wchar_t kind[64] = {};
            GetClassNameW(candidate, kind, 64);
            if (std::wstring(kind) != L"MolavestraVizaWindow") return TRUE;
            *reinterpret_cast<HWND*>(found) = candidate;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&window));
      const SIZE big = icon_size(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)));
      const SIZE little = icon_size(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)));
      EXPECT_EQ(big.cx, c.big.cx);
      EXPECT_EQ(big.cy, c.big.cy);
      EXPECT_EQ(little.cx, c.little.cx);
      EXPECT_EQ(little.cy, c.little.cy);
      (*shell)->request_exit(0);
      return {};
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(window, nullptr);
  }
}

}  // namespace
}  // namespace molavestra
