// Names as Windows stores them: UTF-16.
#include "platform/utf8_path.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

TEST(Utf8PathNative, NamesAreUtf16) {
  // One UTF-16 unit for "é", not one per byte ("cafÃ©").
  EXPECT_EQ(path_from_utf8("caf\xC3\xA9").native(), L"caf\u00E9");
  EXPECT_EQ(path_from_utf8("\xE4\xB8\xAD \xF0\x9F\xA6\xB7").native(), L"\u4E2D \U0001F9B7");
  EXPECT_EQ(path_from_utf8("caf\xE9").native(), L"caf\uFFFD");
  // A name on disk with a lone surrogate is shown with U+FFFD.
  EXPECT_EQ(utf8_from_path(std::filesystem::path(std::wstring(L"caf") + wchar_t(0xD800))), "caf\xEF\xBF\xBD");
  EXPECT_EQ(utf8_from_path(std::filesystem::path(L"\U0001F9B7")), "\xF0\x9F\xA6\xB7");
}

}  // namespace
}  // namespace molavestra
