#include "diagnostic/log_tail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

using Lines = std::vector<std::string>;

std::string numbered(int from, int to, const char* eol) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "ligne " + std::to_string(i) + eol;
  return s;
}

Lines numbered_lines(int from, int to) {
  Lines l;
  for (int i = from; i <= to; ++i) l.push_back("ligne " + std::to_string(i));
  return l;
}

Lines with_empty(Lines l, int n) {
  l.insert(l.end(), n, "");
  return l;
}

TEST(LogTail, FileContentsToLines) {
  struct Case {
    const char* name;
    std::string contents;
    Lines expected;
  } cases[] = {
      {"100 lines keep the last 40 in file order", numbered(1, 100, "\n"), numbered_lines(61, 100)},
      {"crlf endings leave no cr and no empty last line", numbered(1, 3, "\r\n"), numbered_lines(1, 3)},
      {"100 crlf lines", numbered(1, 100, "\r\n"), numbered_lines(61, 100)},
      {"exactly 40 lines", numbered(1, 40, "\n"), numbered_lines(1, 40)},
      {"41 lines without final newline", numbered(1, 40, "\n") + "ligne 41", numbered_lines(2, 41)},
      {"empty lines at the end count", numbered(1, 40, "\n") + "\n\n", with_empty(numbered_lines(3, 40), 2)},
      {"lone cr stays in the line", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"cr cr lf keeps one cr", "a\r\r\n", {"a\r"}},
      {"empty lines inside stay", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"last line without newline counts", "a\nb", {"a", "b"}},
      {"only a newline is one empty line", "\n", {""}},
      {"empty file has no lines", "", {}},
      {"utf-8 text is kept", "caf\xc3\xa9 \xe2\x80\x94 ok\n", {"caf\xc3\xa9 \xe2\x80\x94 ok"}},
      {"one invalid byte empties the tail", numbered(1, 5, "\n") + "\xff\n", {}},
      {"truncated sequence at the end", "ok\n\xc3", {}},
      {"overlong encoding", "\xc0\xaf\n", {}},
      {"encoded surrogate", "\xed\xa0\x80\n", {}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80\n", {}},
      {"four-byte character is fine", "\xf0\x9f\xa6\xb7\n", {"\xf0\x9f\xa6\xb7"}},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(tmp / "frankenphp.log", c.contents);
    EXPECT_EQ(read_log_tail(tmp / "frankenphp.log"), c.expected);
  }
}

TEST(LogTail, MissingOrUnreadableFileGivesNoLines) {
  test::TempDir tmp;
  EXPECT_EQ(read_log_tail(tmp / "frankenphp.log"), Lines{});
  std::filesystem::create_directories(tmp / "dir.log");
  EXPECT_EQ(read_log_tail(tmp / "dir.log"), Lines{});
}

}  // namespace
}  // namespace molavestra
