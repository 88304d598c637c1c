// libFuzzer target over everything the gateway reads from its caller: the
// bytes become the SQL text and the parameters text (split at the first NUL),
// run through the C entry point on an in-memory database; the parameters text
// also goes through the reader and writer directly, whose output must read
// back to the same text.
#include "molavestra_corvane.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace molavestra::corvane;

// Statements that bind every kind of name without touching any file. Their
// results vary (success, refusal of a row), which is the point.
constexpr const char* fixed_sql[] = {
    "CREATE TABLE t AS SELECT :a AS a, @b AS b, $c AS c, ?4 AS d, :\xC3\xA9 AS e",
    "SELECT :a, ?1, ?2, @x, $y",
    "CREATE TABLE t(a) ; INSERT INTO t VALUES (:a)",
    "VALUES (:a), (:a)",
};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void check_reader_and_writer(std::string_view params) {
  const std::string repaired = repair_utf8(params);
  if (repair_utf8(repaired) != repaired) fail("repair is not idempotent", repaired);
  const auto value = read_json(repaired);
  if (!value) return;
  std::string once;
  append_json(once, *value);
  const auto again = read_json(once);
  if (!again) fail("written JSON is unreadable", once);
  std::string twice;
  append_json(twice, *again);
  if (once != twice) fail("written JSON does not read back the same", once + " / " + twice);
}

void check_answer(const char* answer) {
  if (answer == nullptr) fail("no answer", "");
  const std::string_view a(answer);
  if (!a.starts_with("{\"last_id\":") && !a.starts_with("{\"error\":\"")) fail("answer shape", std::string(a));
  if (!read_json(a)) fail("answer is not JSON", std::string(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned mode = data[0] % 8;

  std::string sql;
  std::string params;
  if (mode < 4) {
    sql = fixed_sql[mode];
    params = bytes.substr(0, bytes.find('\0'));
  } else {
    // Free SQL, kept short: SQLite itself is not the target here.
    const auto cut = bytes.find('\0');
    sql = bytes.substr(0, std::min<std::size_t>(cut, 512));
    params = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    params = params.substr(0, params.find('\0'));
  }
  check_reader_and_writer(params);

  char* answer = corvane_execute_write(":memory:", nullptr, sql.c_str(), params.c_str());
  check_answer(answer);
  corvane_free_string(answer);
  return 0;
}
