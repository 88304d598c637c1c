// Names as this system stores them: bytes, normally UTF-8.
#include "platform/utf8_path.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

TEST(Utf8PathNative, NamesAreTheUtf8Bytes) {
  EXPECT_EQ(path_from_utf8("caf\xC3\xA9").native(), "caf\xC3\xA9");
  EXPECT_EQ(path_from_utf8("caf\xE9").native(), "caf\xEF\xBF\xBD");
  // A name on disk that is not UTF-8 is shown with U+FFFD.
  EXPECT_EQ(utf8_from_path(std::filesystem::path("caf\xE9")), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace molavestra
