/*
 * Tests `read_log_tail`, which keeps the last 40 lines in file order. A CR is dropped only when it
 * directly precedes the LF, and any invalid UTF-8 anywhere in the file empties the whole tail. The
 * file is read in blocks of `kLogReadBlock`, so the second table places characters, CRLF pairs and
 * newlines across a block boundary. A final test runs `Utf8Checker` over every split of one text,
 * and the last test covers missing and directory paths.
 */
#include "diagnostic/log_tail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

using Lines = std::vector<std::string>;

// Gives "ligne i" followed by `eol` for each i from `from` to `to` inclusive. For example, (1, 2,
// "\r\n") gives "ligne 1\r\nligne 2\r\n".
std::string numbered(int from, int to, const char* eol) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "ligne " + std::to_string(i) + eol;
  return s;
}

// The lines `numbered` writes, without endings, which is how the reader should return them.
Lines numbered_lines(int from, int to) {
  Lines l;
  for (int i = from; i <= to; ++i) l.push_back("ligne " + std::to_string(i));
  return l;
}

// Appends n empty lines, for tails that end in blank lines.
Lines with_empty(Lines l, int n) {
  l.insert(l.end(), n, "");
  return l;
}

// In "empty lines at the end count", 40 lines plus "\n\n" make 42 lines, the last two empty. The
// kept 40 therefore start at ligne 3.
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
  // One file path is rewritten for each case, so each case starts from exactly its own contents.
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(tmp / "frankenphp.log", c.contents);
    EXPECT_EQ(read_log_tail(tmp / "frankenphp.log"), c.expected);
  }
}

// `text` placed so that its byte `split` is the first byte of the second read block.
std::string across_blocks(const std::string& text, std::size_t split) {
  // Pads with `kLogReadBlock - split` bytes, so that `text[split]` sits at offset `kLogReadBlock`.
  // With split 1, the first byte of a character ends block one and the rest opens block two.
  return std::string(kLogReadBlock - split, 'x') + text;
}

// Builds an expected tail whose first line is `first_rest`, followed by `more`.
Lines padded(const std::string& first_rest, Lines more) {
  more.insert(more.begin(), first_rest);
  return more;
}

TEST(LogTail, ReadsAcrossBlocks) {
  const std::size_t kBlock = kLogReadBlock;
  const std::string pad(kBlock - 1, 'x');
  std::string long_lines;
  for (int i = 1; i <= 300; ++i)
    long_lines += std::to_string(i) + ":" + std::string(997, static_cast<char>('a' + i % 26)) + "\n";
  Lines long_tail;
  for (int i = 261; i <= 300; ++i)
    long_tail.push_back(std::to_string(i) + ":" + std::string(997, static_cast<char>('a' + i % 26)));
  const std::string huge_line(2 * kBlock + 17, 'h');
  struct Case {
    const char* name;
    std::string contents;
    Lines expected;
  } cases[] = {
      {"two-byte character split 1+1", across_blocks("\xc3\xa9\n", 1), {std::string(kBlock - 1, 'x') + "\xc3\xa9"}},
      {"three-byte character split 1+2",
       across_blocks("\xe2\x80\x94\n", 1),
       {std::string(kBlock - 1, 'x') + "\xe2\x80\x94"}},
      {"three-byte character split 2+1",
       across_blocks("\xe2\x80\x94\n", 2),
       {std::string(kBlock - 2, 'x') + "\xe2\x80\x94"}},
      {"four-byte character split 3+1",
       across_blocks("\xf0\x9f\xa6\xb7\n", 3),
       {std::string(kBlock - 3, 'x') + "\xf0\x9f\xa6\xb7"}},
      {"lead byte then ascii in the next block", across_blocks("\xe2(\n", 1), {}},
      {"surrogate split over two blocks", across_blocks("\xed\xa0\x80\n", 1), {}},
      {"overlong split over two blocks", across_blocks("\xe0\x80\x80\n", 1), {}},
      {"sequence open at the end of a full block", pad + "\xc3", {}},
      {"invalid byte far before the tail", "\xff\n" + long_lines, {}},
      {"lines of 1000 bytes cross the blocks", long_lines, long_tail},
      {"crlf split over two blocks", across_blocks("\r\nfin\n", 1), {std::string(kBlock - 1, 'x'), "fin"}},
      {"newline as the last byte of a block", pad + "\n", {pad}},
      {"newline last in a block, more after", pad + "\nsuite", {pad, "suite"}},
      {"last line longer than two blocks", numbered(1, 50, "\n") + huge_line,
       padded("ligne 12",
              [&] {
                Lines l = numbered_lines(13, 50);
                l.push_back(huge_line);
                return l;
              }())},
      {"forty lines all in the second block", pad + "\n" + numbered(1, 40, "\n"), numbered_lines(1, 40)},
      {"forty lines, the first crossing into the second block", pad + numbered(1, 40, "\n"),
       padded(pad + "ligne 1", numbered_lines(2, 40))},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(tmp / "frankenphp.log", c.contents);
    EXPECT_EQ(read_log_tail(tmp / "frankenphp.log"), c.expected);
  }
}

// Feeds the text in two pieces at every cut from 0 to its size. Every split must give valid text.
// A first piece alone is never invalid so far, but it is complete only when the cut falls on a
// boundary: at the end, or before a byte that is not a continuation byte (top bits other than 10).
TEST(LogTail, Utf8CheckerAcceptsAnySplit) {
  const std::string text =
      "a\xc3\xa9"
      "b\xe2\x80\x94"
      "c\xf0\x9f\xa6\xb7"
      "d";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Utf8Checker checker;
    checker.feed(std::string_view(text).substr(0, cut));
    checker.feed(std::string_view(text).substr(cut));
    EXPECT_TRUE(checker.valid());
    // Cut inside a character, the first piece alone is not valid text.
    const bool on_boundary = cut == text.size() || (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80;
    Utf8Checker first_piece;
    first_piece.feed(std::string_view(text).substr(0, cut));
    EXPECT_TRUE(first_piece.valid_so_far());
    EXPECT_EQ(first_piece.valid(), on_boundary);
  }
}

// No file and a directory under the log's name both give an empty tail rather than an error.
TEST(LogTail, MissingOrUnreadableFileGivesNoLines) {
  test::TempDir tmp;
  EXPECT_EQ(read_log_tail(tmp / "frankenphp.log"), Lines{});
  std::filesystem::create_directories(tmp / "dir.log");
  EXPECT_EQ(read_log_tail(tmp / "dir.log"), Lines{});
}

}  // namespace
}  // namespace molavestra
