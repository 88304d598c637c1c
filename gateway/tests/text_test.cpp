// The text rules of the gateway, checked on the internal reader and writer:
// lossy UTF-8, the JSON reading rules of parameters, the result writer.
#include "text.h"
#include "write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace molavestra::corvane;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii \x7f", "plain ascii \x7f"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xE9t\xE9", R + "t" + R},                                                        // Latin-1
      {"\xC0\xAF", R + R},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", R + R + R},          // overlong 3-byte: E0 needs A0..BF
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE2\x82", R},  // truncated at the end: one
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98"
       "A",
       R + "A"},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"\x80\xBF", R + R},  // lone continuations: one each
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xEF\xBF\xBD", R},                       // U+FFFD itself is valid
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
  EXPECT_EQ(read_utf8_lossy(nullptr), "");
}

std::string reread(const std::string& text) {
  const auto value = read_json(text);
  if (!value) return "UNREADABLE";
  std::string out;
  append_json(out, *value);
  return out + " " + value->type_name();
}

TEST(JsonReading, Rules) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"0", "0 number"},
      {"-0", "-0.0 number"},
      {"-0.0", "-0.0 number"},
      {"18446744073709551615", "18446744073709551615 number"},
      {"18446744073709551616", "18446744073709551616.0 number"},
      {"-9223372036854775808", "-9223372036854775808 number"},
      {"-9223372036854775809", "-9223372036854775808.0 number"},
      {"1.0", "1.0 number"},
      {"1e2", "100.0 number"},
      {"1E-400", "0.0 number"},
      {"1e300", "1e+300 number"},
      {"0.1", "0.1 number"},
      // Too large for a double: infinity, written back as a number that
      // reads as infinity again.
      {"1e400", "1e999 number"},
      {"-1e400", "-1e999 number"},
      {"1" + std::string(400, '0'), "1e999 number"},
      {"1.7976931348623157e308", "1.7976931348623157e+308 number"},
      {"1.7976931348623159e308", "1e999 number"},
      {"0.001e310", "1e+307 number"},
      {"1e-99999999999999999999", "0.0 number"},
      {"-0.0e99999999999999999999", "-0.0 number"},
      {"[1e400,\"1e400\",-1E+400,2,{\"a\\\"1e400\":1e999,\"b\":[-0,3]}]",
       "[1e999,\"1e400\",-1e999,2,{\"a\\\"1e400\":1e999,\"b\":[-0.0,3]}] array"},
      {"1e400x", "UNREADABLE"},
      {"01e400", "UNREADABLE"},
      {"-1e400.5", "UNREADABLE"},
      {"[1e400", "UNREADABLE"},
      {"1e400 1", "UNREADABLE"},
      {"[1e400,\"\\x\"]", "UNREADABLE"},
      {"true", "true boolean"},
      {"null", "null null"},
      {"\"a\\/b\\u00e9\\ud83d\\ude00\"", "\"a/b\xC3\xA9\xF0\x9F\x98\x80\" string"},
      {"\"\\ud83d\"", "UNREADABLE"},  // lone surrogate escape
      {"\"\\x\"", "UNREADABLE"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3} object"},
      {" \t\n\r[1 , {} ]\r\n", "[1,{}] array"},
      {"[1] [2]", "UNREADABLE"},
      {"\f1", "UNREADABLE"},
      {"\xEF\xBB\xBF"
       "1",
       "UNREADABLE"},
      {"", "UNREADABLE"},
      {"NaN", "UNREADABLE"},
      {"+1", "UNREADABLE"},
      {".5", "UNREADABLE"},
      {"1.", "UNREADABLE"},
      {"[1,]", "UNREADABLE"},
      {"// c\n1", "UNREADABLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(JsonReading, DepthCountsTheOutermostValueAsOne) {
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read_json(arrays(127)));
  EXPECT_FALSE(read_json(arrays(128)));
  EXPECT_FALSE(read_json(arrays(1'000'000)));
  EXPECT_FALSE(read_json(std::string(1'000'000, '[')));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(read_json(objects));
  EXPECT_FALSE(read_json("[" + objects + "]"));
}

TEST(JsonReading, MembersComeInAscendingByteOrder) {
  // Bytes above 0x7F sort after ASCII (a signed char comparison would put them first).
  const auto value = read_json("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\xF0\x9F\x98\x80\":4,\"\":5,\"a\\u0000\":6,\"a\":7}");
  ASSERT_TRUE(value);
  std::vector<std::string> names;
  for (const auto& [name, v] : value->items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"", "Z", "a", std::string("a\0", 2), "z", "\xC3\xA9", "\xF0\x9F\x98\x80"}));
}

TEST(JsonWriting, StringEscapes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\"\\/\x7f\xC3\xA9";
  std::string out;
  append_json_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xC3\xA9\"");
}

TEST(WriteResultText, Shapes) {
  EXPECT_EQ(success_json({1, 42}), R"({"last_id":42,"ok":true,"rows":1})");
  EXPECT_EQ(success_json({18446744073709551615ULL, -9223372036854775807LL - 1}),
            R"({"last_id":-9223372036854775808,"ok":true,"rows":18446744073709551615})");
  // Only a bind failure carries a name; SQLite cannot be made to refuse a
  // bind cheaply, so its text is checked here.
  EXPECT_EQ(failure_json(failure_text({WriteStage::bind, ":na\"me\\", "string or blob too big"})),
            R"({"error":"liaison du parametre :na\"me\\ : string or blob too big","ok":false})");
  EXPECT_EQ(failure_json(failure_text({WriteStage::open, "", "a\nb"})),
            R"({"error":"ouverture de la base : a\nb","ok":false})");
}

}  // namespace
