// Writes through the library's C interface against real SQLite files: what is
// stored, what is answered, and the exact failure texts.
#include "support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using molavestra::test::fs_path;
using molavestra::test::Sqlite;
using molavestra::test::TempDir;
using molavestra::test::write;
using molavestra::test::write_raw;

constexpr const char* kSchema = R"sql(
  CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c, d, e, f, g, h);
  CREATE TABLE parent(id INTEGER PRIMARY KEY);
  CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id));
  INSERT INTO parent VALUES (1);
)sql";

// Tables whose writes change other rows: a trigger writing two rows per insert, and a
// cascade deleting two rows with their owner.
constexpr const char* kSideEffects = R"sql(
  CREATE TABLE audited(id INTEGER PRIMARY KEY, a);
  CREATE TABLE audit(a);
  CREATE TRIGGER audited_log AFTER INSERT ON audited BEGIN
    INSERT INTO audit VALUES (new.a);
    INSERT INTO audit VALUES (new.a);
  END;
  CREATE TABLE owner(id INTEGER PRIMARY KEY);
  CREATE TABLE owned(id INTEGER PRIMARY KEY, owner_id REFERENCES owner(id) ON DELETE CASCADE);
  INSERT INTO owner VALUES (1);
  INSERT INTO owned(owner_id) VALUES (1), (1);
)sql";

struct WriteCase {
  const char* name;
  std::string sql;
  std::string params;
  std::string answer;      // the exact WriteResult text
  std::string check;       // query on the file afterwards ...
  std::string stored;      // ... and its rows
  std::string setup = {};  // run after the schema
};

std::vector<WriteCase> write_cases() {
  return {
      {"insert one row", "INSERT INTO t(a) VALUES (:a)", R"({":a":"x"})", R"({"last_id":1,"ok":true,"rows":1})",
       "SELECT id, a FROM t", "1|x"},
      {"integers and booleans", "INSERT INTO t(a,b,c,d,e) VALUES (:i, :n, :t, :f, :max)",
       R"({":i":42,":n":-9223372036854775808,":t":true,":f":false,":max":9223372036854775807})",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT typeof(a), a, typeof(b), b, c, d, typeof(e), e FROM t",
       "integer|42|integer|-9223372036854775808|1|0|integer|9223372036854775807"},
      {"numbers that bind as doubles",
       "INSERT INTO t(a,b,c,d,e,f) VALUES (:u64max, :one, :minus0, :i64min_1, :exp, :half)",
       R"({":u64max":18446744073709551615,":one":1.0,":minus0":-0,":i64min_1":-9223372036854775809,":exp":1e2,":half":-0.5})",
       R"({"last_id":1,"ok":true,"rows":1})",
       // 15 significant digits, as every SQLite version prints them (newer ones print
       // a REAL's shortest exact form by default, older ones 15 digits).
       "SELECT typeof(a), printf('%!.15g', a), typeof(b), printf('%!.15g', b), typeof(c), typeof(d),"
       " printf('%!.15g', d), typeof(e), printf('%!.15g', e), printf('%!.15g', f) FROM t",
       "real|1.84467440737096e+19|real|1.0|real|real|-9.22337203685478e+18|real|100.0|-0.5"},
      {"empty string is TEXT, null is NULL", "INSERT INTO t(a,b) VALUES (:s, :n)", R"({":s":"",":n":null})",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT typeof(a), length(a), typeof(b) FROM t", "text|0|null"},
      {"every parameter prefix", "INSERT INTO t(a,b,c,d) VALUES (:a, @b, $c, ?4)",
       R"({":a":"colon","@b":"at","$c":"dollar","?4":"numbered"})", R"({"last_id":1,"ok":true,"rows":1})",
       "SELECT a, b, c, d FROM t", "colon|at|dollar|numbered"},
      {"names without prefix and unknown names bind nothing", "INSERT INTO t(a,b) VALUES (:a, :b)",
       R"({"a":1,":zz":2,"?9":3,":a\"":4,":b":"b"})", R"({"last_id":1,"ok":true,"rows":1})",
       "SELECT typeof(a), b FROM t", "null|b"},
      {"a repeated name keeps the last value", "INSERT INTO t(a) VALUES (:a)", R"({":a":1,":a":2})",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT a FROM t", "2"},
      {"a name holding NUL is skipped", "INSERT INTO t(a,b) VALUES (:a, :b)", R"({":a\u0000":1,"\u0000":2,":b":3})",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT typeof(a), b FROM t", "null|3"},
      {"nested values bind as compact JSON with sorted names", "INSERT INTO t(a,b) VALUES (:o, :arr)",
       "{\":o\": {\"z\": 1, \"\xC3\xA9\": 2, \"b\": [1, 2.5, \"x\\u0001/\\u007f\"], \"a\": {\"d\": null, \"c\": true}, "
       "\"z\": 3},\n \":arr\": [ [], {}, -0, 1.0, 18446744073709551615 ]}",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT typeof(a), a, b FROM t",
       "text|{\"a\":{\"c\":true,\"d\":null},\"b\":[1,2.5,\"x\\u0001/\x7f\"],\"z\":3,\"\xC3\xA9\":2}|"
       "[[],{},-0.0,1.0,18446744073709551615]"},
      // Numbers beyond a double are infinities; the other members bind as usual.
      {"a number too large for a double binds as infinity", "INSERT INTO t(a,b,c,d) VALUES (:a, :b, :c, :d)",
       R"({":a":"keep",":b":1e400,":c":-1e400,":d":{"x":[1e400,-1E+999,2e308]}})",
       R"({"last_id":1,"ok":true,"rows":1})",
       "SELECT a, typeof(b), b, typeof(c), c, d, json_extract(d, '$.x[0]') = b, json_extract(d, '$.x[2]') = b,"
       " json_extract(d, '$.x[1]') = c FROM t",
       "keep|real|Inf|real|-Inf|{\"x\":[1e999,-1e999,1e999]}|1|1|1"},
      {"strings are never blobs", "INSERT INTO t(a) VALUES (:a)", R"({":a":"3q2+7w=="})",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT typeof(a), a FROM t", "text|3q2+7w=="},
      {"only the first statement runs", "INSERT INTO t(a) VALUES (1); INSERT INTO t(a) VALUES (2)", "{}",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT a FROM t", "1"},
      {"three rows in one statement", "INSERT INTO t(a) VALUES (1), (2), (3)", "{}",
       R"({"last_id":3,"ok":true,"rows":3})", "SELECT count(*) FROM t", "3"},
      {"negative row id", "INSERT INTO t(id, a) VALUES (-5, 'n')", "{}", R"({"last_id":-5,"ok":true,"rows":1})",
       "SELECT id FROM t", "-5"},
      {"update of no row", "UPDATE t SET a = 1 WHERE id = 99", "{}", R"({"last_id":0,"ok":true,"rows":0})",
       "SELECT count(*) FROM t", "0"},
      // rows counts the statement's own rows: not those its triggers or cascades change.
      {"rows written by a trigger are not counted", "INSERT INTO audited(a) VALUES ('x')", "{}",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT count(*) FROM audit", "2", kSideEffects},
      {"rows deleted by a cascade are not counted", "DELETE FROM owner WHERE id = 1", "{}",
       R"({"last_id":0,"ok":true,"rows":1})", "SELECT count(*) FROM owned", "0", kSideEffects},
      {"create table changes no row", "CREATE TABLE u(x)", "{}", R"({"last_id":0,"ok":true,"rows":0})",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'u'", "1"},
      {"a transaction cannot outlive the call", "BEGIN", "{}", R"({"last_id":0,"ok":true,"rows":0})",
       "SELECT count(*) FROM t", "0"},
      {"foreign keys are enforced", "INSERT INTO child(parent_id) VALUES (2)", "{}",
       R"({"error":"execution SQL : FOREIGN KEY constraint failed","ok":false})", "SELECT count(*) FROM child", "0"},
      {"a valid foreign key passes", "INSERT INTO child(parent_id) VALUES (1)", "{}",
       R"({"last_id":1,"ok":true,"rows":1})", "SELECT parent_id FROM child", "1"},
      {"a constraint failure", "INSERT INTO child(parent_id) VALUES (NULL)", "{}",
       R"({"error":"execution SQL : NOT NULL constraint failed: child.parent_id","ok":false})",
       "SELECT count(*) FROM child", "0"},
      {"select is refused", "SELECT 1", "{}",
       R"({"error":"execution SQL : Execute returned results - did you mean to call query?","ok":false})",
       "SELECT count(*) FROM t", "0"},
      // Refused before it runs: refusing after the step would leave the row
      // committed while the caller is told the write failed.
      {"returning is refused and writes nothing", "INSERT INTO t(a) VALUES (1) RETURNING id", "{}",
       R"({"error":"execution SQL : Execute returned results - did you mean to call query?","ok":false})",
       "SELECT count(*) FROM t", "0"},
      {"a pragma that answers is refused", "PRAGMA journal_mode = WAL", "{}",
       R"({"error":"execution SQL : Execute returned results - did you mean to call query?","ok":false})",
       "PRAGMA journal_mode", "delete"},
      {"a query without rows is no failure", "SELECT a FROM t WHERE 0", "{}", R"({"last_id":0,"ok":true,"rows":0})",
       "SELECT count(*) FROM t", "0"},
      {"empty SQL", "", "{}", R"({"error":"execution SQL : not an error","ok":false})", "SELECT count(*) FROM t", "0"},
      {"SQL of blanks and comments", "  \n -- nothing\n /* here */ ", "{}",
       R"({"error":"execution SQL : not an error","ok":false})", "SELECT count(*) FROM t", "0"},
      {"syntax error quotes every statement", "INSRT INTO t(a) VALUES (1); INSERT INTO t(a) VALUES (2)", "{}",
       R"({"error":"preparation SQL : near \"INSRT\": syntax error in INSRT INTO t(a) VALUES (1); INSERT INTO t(a) VALUES (2) at offset 0","ok":false})",
       "SELECT count(*) FROM t", "0"},
      {"error text escaping", "INSERT INTO t(a) VALUES ('\\ \" \t /\x7f\x01\n') junk", "{}",
       "{\"error\":\"preparation SQL : near \\\"junk\\\": syntax error in INSERT INTO t(a) VALUES ('\\\\ \\\" \\t "
       "/\x7f\\u0001\\n') junk at offset 39\",\"ok\":false}",
       "SELECT count(*) FROM t", "0"},
      {"unknown table", "INSERT INTO nope VALUES (1)", "{}",
       R"({"error":"preparation SQL : no such table: nope","ok":false})", "SELECT count(*) FROM t", "0"},
  };
}

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteCases : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteCases, AnswerAndStoredRows) {
  const WriteCase& c = GetParam();
  TempDir dir;
  const std::string db = dir.file("practice.db");
  Sqlite(db).exec(kSchema);
  if (!c.setup.empty()) Sqlite(db).exec(c.setup);
  EXPECT_EQ(write(db, c.sql, c.params), c.answer);
  EXPECT_EQ(Sqlite(db).rows(c.check), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Gateway, WriteCases, ::testing::ValuesIn(write_cases()),
                         [](const ::testing::TestParamInfo<WriteCase>& param) {
                           std::string n;
                           for (const char ch : std::string(param.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

TEST(Gateway, ParametersThatAreNotAnObjectBindNothing) {
  // Unreadable or non-object parameters run the statement with every
  // parameter NULL and are not reported.
  const std::vector<const char*> texts = {nullptr,
                                          "",
                                          "   ",
                                          "{",
                                          R"([":a", 1])",
                                          "42",
                                          R"(":a")",
                                          "null",
                                          R"({":a":1} x)",
                                          R"({":a":1},)",
                                          R"({":a":"\ud800"})",
                                          R"({":a":01})",
                                          "\xEF\xBB\xBF{\":a\":1}",
                                          R"({":a":'x'})",
                                          R"({":a":1,})",
                                          "/* c */ {\":a\":1}",
                                          R"({":a":"tab	inside"})"};
  for (const char* params : texts) {
    TempDir dir;
    const std::string db = dir.file("p.db");
    Sqlite(db).exec(kSchema);
    SCOPED_TRACE(params != nullptr ? params : "(NULL)");
    EXPECT_EQ(write_raw(db.c_str(), nullptr, "INSERT INTO t(a) VALUES (:a)", params),
              R"({"last_id":1,"ok":true,"rows":1})");
    EXPECT_EQ(Sqlite(db).rows("SELECT typeof(a) FROM t"), "null");
  }
  // Whitespace of the four kinds around the value is allowed.
  TempDir dir;
  const std::string db = dir.file("p.db");
  Sqlite(db).exec(kSchema);
  EXPECT_EQ(write(db, "INSERT INTO t(a) VALUES (:a)", " \t\r\n{\":a\" : 7}\n\t \r"),
            R"({"last_id":1,"ok":true,"rows":1})");
  EXPECT_EQ(Sqlite(db).rows("SELECT a FROM t"), "7");
}

TEST(Gateway, NestingDepthLimit) {
  TempDir dir;
  const std::string db = dir.file("depth.db");
  Sqlite(db).exec(kSchema);
  const auto nested = [](int levels) {
    // The parameters object is level 1, so the value holds levels - 1.
    return "{\":a\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(write(db, "INSERT INTO t(id, a) VALUES (1, :a)", nested(127)), R"({"last_id":1,"ok":true,"rows":1})");
  EXPECT_EQ(write(db, "INSERT INTO t(id, a) VALUES (2, :a)", nested(128)), R"({"last_id":2,"ok":true,"rows":1})");
  EXPECT_EQ(write(db, "INSERT INTO t(id, a) VALUES (3, :a)", nested(100000)), R"({"last_id":3,"ok":true,"rows":1})");
  std::string objects = "{\":a\":";
  for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
  EXPECT_EQ(write(db, "INSERT INTO t(id, a) VALUES (4, :a)", objects), R"({"last_id":4,"ok":true,"rows":1})");
  EXPECT_EQ(Sqlite(db).rows("SELECT id, length(a) FROM t ORDER BY id"), "1|252;2|NULL;3|NULL;4|NULL");
}

TEST(Gateway, InvalidUtf8IsReplacedInEveryArgument) {
  TempDir dir;
  Sqlite(dir.file("seed.db")).exec(kSchema);
  // A Latin-1 e-acute (byte E9) in the path names another file: the one with U+FFFD,
  // never the existing "café.db" that reading the byte in a code page would give.
  const std::string cafe = dir.file("caf\xC3\xA9.db");
  Sqlite(cafe).exec("CREATE TABLE kept(a)");
  const auto cafe_size = std::filesystem::file_size(fs_path(cafe));
  EXPECT_EQ(write(dir.file("caf\xE9.db"), "CREATE TABLE x(a)"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(Sqlite(dir.file("caf\xEF\xBF\xBD.db")).rows("SELECT name FROM sqlite_schema"), "x");
  EXPECT_EQ(Sqlite(cafe).rows("SELECT name FROM sqlite_schema"), "kept");
  EXPECT_EQ(std::filesystem::file_size(fs_path(cafe)), cafe_size);
  EXPECT_EQ(molavestra::test::names_in(dir.path()),
            (std::vector<std::string>{"caf\xC3\xA9.db", "caf\xEF\xBF\xBD.db", "seed.db"}));

  const std::string db = dir.file("seed.db");
  EXPECT_EQ(write(db, "INSERT INTO t(a, b) VALUES ('a\xFF\xFE' || 'b', :p)", "{\":p\":\"x\xC3(\xF0\x9F\x98\"}"),
            R"({"last_id":1,"ok":true,"rows":1})");
  EXPECT_EQ(Sqlite(db).rows("SELECT a, b FROM t"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b|x\xEF\xBF\xBD(\xEF\xBF\xBD");
  // A parameter name with an invalid byte matches the SQL's repaired name.
  EXPECT_EQ(write(db, "UPDATE t SET c = :n\xC3", "{\":n\xC3\":5}"), R"({"last_id":0,"ok":true,"rows":1})");
  EXPECT_EQ(Sqlite(db).rows("SELECT c FROM t"), "5");
}

// Accents, spaces and characters outside any single-byte code page reach SQLite and
// the file system unchanged: the base gets exactly that name. With
// CORVANE_TEST_KEEP_DIR set, the base is made there and left for a check from outside
// (tests/utf8_path_under_wine.sh reads it back from Linux).
TEST(Gateway, PathsKeepAccentsSpacesAndCharactersOutsideTheCodePage) {
  const std::string name = "\xC3\xA9 \xC3\xBC \xE4\xB8\xAD \xE2\x9C\x93.db";  // e-acute u-umlaut CJK check-mark
  const char* keep = std::getenv("CORVANE_TEST_KEEP_DIR");
  std::optional<TempDir> temp;
  if (keep == nullptr || *keep == '\0') temp.emplace();
  const std::string folder = temp ? temp->file("") : std::string(keep) + "/";
  const std::string db = folder + name;
  EXPECT_EQ(write(db, "CREATE TABLE t(a)"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(write(db, "INSERT INTO t(a) VALUES (:a)", R"({":a":")" + name + R"("})"),
            R"({"last_id":1,"ok":true,"rows":1})");
  EXPECT_EQ(Sqlite(db).rows("SELECT a FROM t"), name);
  const auto names = molavestra::test::names_in(fs_path(folder));
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  if (temp) {
    EXPECT_EQ(names, std::vector<std::string>{name});
  }
}

TEST(Gateway, NullArguments) {
  TempDir dir;
  const std::string db = dir.file("n.db");
  Sqlite(db).exec(kSchema);
  EXPECT_EQ(write_raw(db.c_str(), nullptr, nullptr, nullptr), R"({"error":"execution SQL : not an error","ok":false})");
  EXPECT_EQ(write_raw(db.c_str(), nullptr, "INSERT INTO t(a) VALUES (:a)", nullptr),
            R"({"last_id":1,"ok":true,"rows":1})");
  // An empty path is SQLite's private temporary database.
  EXPECT_EQ(write_raw(nullptr, nullptr, "CREATE TABLE x(a)", nullptr), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(write_raw(nullptr, nullptr, "INSERT INTO x VALUES (1)", nullptr),
            R"({"error":"preparation SQL : no such table: x","ok":false})");
  corvane_free_string(nullptr);
}

TEST(Gateway, OpenFailures) {
  TempDir dir;
  // Quote and backslash escaped, accented letters as raw UTF-8.
  const std::string missing = dir.file("absent/q\"uo\\te/\xC3\xA9t\xC3\xA9/practice.db");
  EXPECT_EQ(write(missing, "CREATE TABLE x(a)"), R"({"error":"ouverture de la base : unable to open database file: )" +
                                                     dir.file("absent/q\\\"uo\\\\te/\xC3\xA9t\xC3\xA9/practice.db") +
                                                     R"(","ok":false})");
  EXPECT_FALSE(std::filesystem::exists(fs_path(dir.file("absent"))));

  // A missing file in an existing folder is created, empty.
  const std::string fresh = dir.file("fresh.db");
  EXPECT_EQ(write(fresh, "INSERT INTO t(a) VALUES (1)"),
            R"({"error":"preparation SQL : no such table: t","ok":false})");
  EXPECT_TRUE(std::filesystem::exists(fs_path(fresh)));

  // URI file names are understood.
  Sqlite(fresh).exec(kSchema);
  EXPECT_EQ(write("file:" + fresh + "?mode=ro", "INSERT INTO t(a) VALUES (1)"),
            R"({"error":"execution SQL : attempt to write a readonly database","ok":false})");
  EXPECT_EQ(write("file:" + fresh + "?mode=rw", "INSERT INTO t(a) VALUES (1)"), R"({"last_id":1,"ok":true,"rows":1})");
  EXPECT_EQ(write("file:" + dir.file("nothing.db") + "?mode=rw", "CREATE TABLE x(a)"),
            R"({"error":"ouverture de la base : unable to open database file: file:)" + dir.file("nothing.db") +
                R"(?mode=rw","ok":false})");
  // Not a database at all.
  const std::string text_file = dir.file("notes.txt");
  {
    std::FILE* f = std::fopen(text_file.c_str(), "w");
    std::fputs("this is not a database, only some text\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(write(text_file, "CREATE TABLE x(a)"),
            R"({"error":"preparation SQL : file is not a database","ok":false})");
}

TEST(Gateway, WriteBlockedLongerThanTheBusyTimeoutFails) {
  // An exclusive lock also blocks reading the schema: the write fails while
  // compiling. A reserved lock lets it compile and fail when it runs.
  struct Lock {
    const char* begin;
    const char* answer;
  };
  const std::array<Lock, 2> locks = {{
      {"BEGIN EXCLUSIVE", R"({"error":"preparation SQL : database is locked","ok":false})"},
      {"BEGIN IMMEDIATE", R"({"error":"execution SQL : database is locked","ok":false})"},
  }};
  TempDir dir;
  std::vector<std::future<void>> runs;
  for (std::size_t i = 0; i < locks.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      const std::string db = dir.file("locked" + std::to_string(i) + ".db");
      Sqlite holder(db);
      holder.exec(kSchema);
      holder.exec(locks[i].begin);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(write(db, "INSERT INTO t(a) VALUES (1)"), locks[i].answer);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500)) << locks[i].begin;
      holder.exec("ROLLBACK");
      EXPECT_EQ(write(db, "INSERT INTO t(a) VALUES (1)"), R"({"last_id":1,"ok":true,"rows":1})");
    }));
  }
  for (auto& r : runs) r.get();
}

TEST(Gateway, StatementsThatOpenAnotherFileAreRefusedBeforeTheyRun) {
  // ATTACH creates or opens any file the process may; VACUUM INTO copies the
  // whole base to any path. Neither may touch the target, new or existing.
  const std::string refused =
      R"j({"error":"execution SQL : ATTACH et VACUUM INTO sont refuses (ils ouvrent un autre fichier de base)","ok":false})j";
  struct Case {
    std::string sql;
    std::string params;
  };
  const auto cases = [](const std::string& target) {
    return std::vector<Case>{
        {"ATTACH :p AS x", R"({":p":")" + target + R"("})"},
        {"ATTACH DATABASE '" + target + "' AS x", "{}"},
        {"  /* c */ attach '" + target.substr(0, 3) + "' || '" + target.substr(3) + "' as \"x\"", "{}"},
        {"ATTACH (SELECT :p) AS x; SELECT 1", R"({":p":")" + target + R"("})"},
        {"ATTACH 'file:" + target + "?mode=rwc' AS x", "{}"},
        {"ATTACH '' AS x", "{}"},
        {"ATTACH ':memory:' AS x", "{}"},
        {"EXPLAIN ATTACH :p AS x", R"({":p":")" + target + R"("})"},
        {"VACUUM INTO :p", R"({":p":")" + target + R"("})"},
        {"VACUUM main INTO '" + target + "'", "{}"},
        {"vacuum \"main\" into ('file:' || :p)", R"({":p":")" + target + R"("})"},
    };
  };
  TempDir dir;
  const std::string db = dir.file("practice.db");
  Sqlite(db).exec(kSchema);
  Sqlite(db).exec("INSERT INTO t(a) VALUES ('patient')");
  const std::string target = dir.file("copy.db");
  for (const auto& c : cases(target)) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(write(db, c.sql, c.params), refused);
    EXPECT_FALSE(std::filesystem::exists(fs_path(target)));
  }
  // An existing base is neither opened nor overwritten.
  const std::string other = dir.file("other.db");
  Sqlite(other).exec("CREATE TABLE secret(v); INSERT INTO secret VALUES ('kept')");
  const auto before = std::filesystem::last_write_time(fs_path(other));
  const auto size = std::filesystem::file_size(fs_path(other));
  for (const auto& c : cases(other)) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(write(db, c.sql, c.params), refused);
  }
  EXPECT_EQ(std::filesystem::last_write_time(fs_path(other)), before);
  EXPECT_EQ(std::filesystem::file_size(fs_path(other)), size);
  EXPECT_EQ(Sqlite(other).rows("SELECT v FROM secret"), "kept");
  // Nothing else is left beside the base than its own files.
  EXPECT_EQ(molavestra::test::names_in(dir.path()), (std::vector<std::string>{"other.db", "practice.db"}));

  // VACUUM rebuilds the base through an anonymous temporary database: it still runs.
  EXPECT_EQ(write(db, "VACUUM"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(Sqlite(db).rows("SELECT a FROM t"), "patient");
  EXPECT_EQ(write(db, "INSERT INTO t(a) VALUES (:a)", R"({":a":"next"})"), R"({"last_id":2,"ok":true,"rows":1})");
}

TEST(Gateway, StatementsWhoseEffectOutlivesTheCallAreRefusedBeforeTheyRun) {
  // The heap limits hold for every connection of the process, the temporary
  // folders for every connection's files, and fts3_tokenizer hands out or
  // installs a pointer to code: none may be set or read by a caller, however
  // the statement is written.
  const auto refused = [](const std::string& what) {
    return R"({"error":"execution SQL : )" + what + R"j( est refuse (son effet depasse l'appel)","ok":false})j";
  };
  TempDir dir;
  const std::string db = dir.file("practice.db");
  Sqlite(db).exec(kSchema);
  const std::string folder = dir.file("elsewhere");
  std::filesystem::create_directory(fs_path(folder));
  struct Case {
    std::string sql;
    std::string params;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"PRAGMA soft_heap_limit = 1000", "{}", "PRAGMA soft_heap_limit"},
      {"pragma SOFT_HEAP_LIMIT(1000)", "{}", "PRAGMA soft_heap_limit"},
      {"PRAGMA main.soft_heap_limit=1000", "{}", "PRAGMA soft_heap_limit"},
      {"PRAGMA soft_heap_limit", "{}", "PRAGMA soft_heap_limit"},
      {"EXPLAIN PRAGMA soft_heap_limit = 1000", "{}", "PRAGMA soft_heap_limit"},
      {"PRAGMA \"hard_heap_limit\" = 1000; INSERT INTO t(a) VALUES (1)", "{}", "PRAGMA hard_heap_limit"},
      {"  /* c */ PRAGMA\n\t`Hard_Heap_Limit` -- x\n = -1", "{}", "PRAGMA hard_heap_limit"},
      {"PRAGMA \"main\".[hard_heap_limit](1000)", "{}", "PRAGMA hard_heap_limit"},
      {"SELECT * FROM pragma_soft_heap_limit", "{}", "PRAGMA soft_heap_limit"},
      {"INSERT INTO t(a) SELECT * FROM main.pragma_hard_heap_limit", "{}", "PRAGMA hard_heap_limit"},
      {"PRAGMA temp_store_directory = '" + folder + "'", "{}", "PRAGMA temp_store_directory"},
      {"PRAGMA temp.TEMP_STORE_DIRECTORY('" + folder + "')", "{}", "PRAGMA temp_store_directory"},
      {"PRAGMA [temp_store_directory]", "{}", "PRAGMA temp_store_directory"},
      {"PRAGMA data_store_directory = '" + folder + "'", "{}", "PRAGMA data_store_directory"},
      {"pragma main.'data_store_directory'('" + folder + "')", "{}", "PRAGMA data_store_directory"},
      {"SELECT fts3_tokenizer('simple')", "{}", "fts3_tokenizer"},
      {"INSERT INTO t(a) VALUES (hex(FTS3_TOKENIZER('porter')))", "{}", "fts3_tokenizer"},
      {"INSERT INTO t(a) VALUES (\"fts3_tokenizer\"(:n, :p))", R"({":n":"mine",":p":"AAAAAAAAAAA="})",
       "fts3_tokenizer"},
  };
  const sqlite3_int64 soft = sqlite3_soft_heap_limit64(-1);
  const sqlite3_int64 hard = sqlite3_hard_heap_limit64(-1);
  // An SQLite built without FTS3 (the Windows amalgamation) has no such function: the
  // statement then fails at its preparation, which runs nothing either.
  const bool has_fts3 = sqlite3_compileoption_used("ENABLE_FTS3") != 0;
  const auto refusal = [&](const std::string& what, const std::string& answer) {
    if (what == "fts3_tokenizer" && !has_fts3) return answer.find("no such function") != std::string::npos;
    return answer == refused(what);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string answer = write(db, c.sql, c.params);
    EXPECT_TRUE(refusal(c.what, answer)) << answer;
    EXPECT_EQ(sqlite3_soft_heap_limit64(-1), soft);
    EXPECT_EQ(sqlite3_hard_heap_limit64(-1), hard);
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
  }
  EXPECT_EQ(Sqlite(db).rows("SELECT count(*) FROM t"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(fs_path(folder)));

  // Nor through a trigger of the base's own schema.
  Sqlite(db).exec(
      "CREATE TABLE g(a, b); CREATE TRIGGER gt AFTER INSERT ON g BEGIN"
      " UPDATE g SET b = hex(fts3_tokenizer('simple')); END");
  const std::string by_trigger = write(db, "INSERT INTO g(a) VALUES (1)");
  EXPECT_TRUE(refusal("fts3_tokenizer", by_trigger)) << by_trigger;
  EXPECT_EQ(Sqlite(db).rows("SELECT count(*) FROM g"), "0");
  EXPECT_EQ(Sqlite(db).rows("SELECT count(*) FROM t"), "0");

  // Every other pragma, schema-qualified or not, is left as it was.
  EXPECT_EQ(write(db, "PRAGMA user_version = 7"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(write(db, "PRAGMA main.application_id(42)"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(write(db, "PRAGMA temp_store = MEMORY"), R"({"last_id":0,"ok":true,"rows":0})");
  EXPECT_EQ(Sqlite(db).rows("SELECT * FROM pragma_user_version, pragma_application_id"), "7|42");
  EXPECT_EQ(write(db, "PRAGMA page_count"),
            R"({"error":"execution SQL : Execute returned results - did you mean to call query?","ok":false})");
}

TEST(Gateway, VersionText) {
  char* first = corvane_version();
  char* second = corvane_version();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::string(first), std::string("molavestra_corvane 0.1.0 (sqlite ") + sqlite3_libversion() + ")");
  EXPECT_STREQ(first, second);
  corvane_free_string(first);
  corvane_free_string(second);
}

}  // namespace
