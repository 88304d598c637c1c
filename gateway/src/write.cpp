#include "write.h"

#include "text.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace molavestra::corvane {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert(kOpenFlags == 0x02008046);
constexpr int kBusyTimeoutMs = 5000;
// Texts of this many bytes or more do not fit SQLite's int lengths.
constexpr std::size_t kMaxTextBytes = 2147483647;

constexpr const char* kTooBig = "Error code 18: String or BLOB exceeds size limit";
constexpr const char* kReturnedResults = "Execute returned results - did you mean to call query?";
constexpr const char* kOpensAnotherFile = "ATTACH et VACUUM INTO sont refuses (ils ouvrent un autre fichier de base)";
// Follows the name of a refused pragma or function.
constexpr const char* kOutlivesTheConnection = " est refuse (son effet depasse l'appel)";
constexpr const char* kFts3Tokenizer = "fts3_tokenizer";

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

Unexpected<WriteError> fail(WriteStage stage, std::string detail, std::string name = {}) {
  return Unexpected<WriteError>(WriteError{stage, std::move(name), std::move(detail)});
}

std::string message(sqlite3* db) { return sqlite3_errmsg(db); }

// SQLite has no public query for its start-time threading mode. When it runs
// single-threaded (SQLITE_CONFIG_SINGLETHREAD), its mutex subsystem is the
// no-op one, which hands out one shared dummy for every static mutex, while a
// working one returns a distinct static mutex per identifier. Probing two of
// them costs no allocation and changes nothing.
bool sqlite_is_threadsafe() {
  if (sqlite3_threadsafe() == 0) return false;
  sqlite3_mutex* const a = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1);
  sqlite3_mutex* const b = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP2);
  return a != nullptr && b != nullptr && a != b;
}

// A call's connection is private and closed at its end, so nothing a statement
// does may outlive it or reach other calls: such statements are refused before
// they run, through the authorizer, which sees names as SQLite resolved them
// (unquoted, schema apart, comments gone), whatever their spelling.
//
// ATTACH creates or opens any file the process may, and VACUUM INTO copies the
// whole base to any path. SQLite asks about ATTACH when compiling it; VACUUM
// asks when it runs, for the database it rebuilds into: an anonymous temporary
// one ('') for VACUUM itself, the target file for VACUUM INTO.
//
// Some pragmas set process-wide state while being compiled: the heap limits of
// every connection in the process, and the folders where SQLite puts every
// connection's temporary files (a path of the caller's choice). fts3_tokenizer
// hands out or installs a raw pointer to a tokenizer's code. The pragmas' table
// forms (SELECT * FROM pragma_soft_heap_limit) compile the same pragma on this
// connection, so the authorizer sees them too.
struct Guard {
  bool running = false;  // the statement is being stepped
  std::string refusal;   // the failure text of the first refused action

  // The pragmas' names as SQLite knows them; a caller may write them in any case.
  static const char* outlives_the_call(const char* pragma) {
    static constexpr const char* kNames[] = {"hard_heap_limit", "soft_heap_limit", "temp_store_directory",
                                             "data_store_directory"};
    if (pragma == nullptr) return nullptr;
    const auto found =
        std::ranges::find_if(kNames, [pragma](const char* n) { return sqlite3_stricmp(n, pragma) == 0; });
    return found == std::end(kNames) ? nullptr : *found;
  }

  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
    auto* guard = static_cast<Guard*>(self);
    switch (action) {
      case SQLITE_ATTACH:
        if (guard->running && arg1 != nullptr && *arg1 == '\0') return SQLITE_OK;
        return guard->refuse(kOpensAnotherFile);
      case SQLITE_PRAGMA:
        if (const char* name = outlives_the_call(arg1))
          return guard->refuse(std::string("PRAGMA ") + name + kOutlivesTheConnection);
        return SQLITE_OK;
      case SQLITE_FUNCTION:
        if (arg2 != nullptr && sqlite3_stricmp(arg2, kFts3Tokenizer) == 0)
          return guard->refuse(std::string(kFts3Tokenizer) + kOutlivesTheConnection);
        return SQLITE_OK;
      default: return SQLITE_OK;
    }
  }

  bool refused() const { return !refusal.empty(); }

  int refuse(std::string text) {
    if (refusal.empty()) refusal = std::move(text);
    return SQLITE_DENY;
  }
};

// The form of fts3_tokenizer that installs a tokenizer stays off whatever the
// SQLite build's default, should a name slip past the authorizer.
bool disarm_fts3_tokenizer(sqlite3* db) {
  int on = 1;
  return sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &on) == SQLITE_OK && on == 0;
}

// SQLite answers SQLITE_BUSY at once, without its busy handler, where waiting
// could deadlock, and its handler counts its own sleeps rather than the time
// the call has spent. A statement in autocommit mode that met a lock has
// written nothing, so it may run again while the call has waited less than the
// busy timeout; the handler then gets what is left. False once it is spent.
using Clock = std::chrono::steady_clock;

bool wait_again(sqlite3* db, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 1) return false;
  // A short pause, by the real clock, lets the holder of the lock go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (rest < 1) return false;
  return sqlite3_busy_timeout(db, static_cast<int>(rest)) == SQLITE_OK;
}

bool is_busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY; }

Expected<void, WriteError> bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& name,
                                      const Json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Json::value_t::boolean: rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0); break;
    case Json::value_t::number_integer: rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
      else rc = sqlite3_bind_double(stmt, index, static_cast<double>(u));
      break;
    }
    case Json::value_t::number_float: rc = sqlite3_bind_double(stmt, index, value.get<double>()); break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) {
        // An empty TEXT, never NULL: SQLite binds NULL only for a null pointer.
        rc = sqlite3_bind_text(stmt, index, "", 0, SQLITE_STATIC);
      } else if (text.size() >= kMaxTextBytes) {
        return fail(WriteStage::bind, kTooBig, name);
      } else {
        rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string text;
      append_json(text, value);
      if (text.size() >= kMaxTextBytes) return fail(WriteStage::bind, kTooBig, name);
      rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      break;
    }
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: rc = sqlite3_bind_null(stmt, index); break;
  }
  if (rc != SQLITE_OK) return fail(WriteStage::bind, message(db), name);
  return {};
}

}  // namespace

Expected<WriteOutcome, WriteError> execute_write(const std::string& db_path, const std::string& sql,
                                                 const std::string& params_json) {
  // Unreadable parameters bind nothing and are not reported.
  std::optional<Json> params = read_json(params_json);

  if (!sqlite_is_threadsafe())
    return fail(WriteStage::open, "SQLite was compiled or configured for single-threaded use only");

  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  sqlite3* raw_db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw_db, kOpenFlags, nullptr);
  Db db(raw_db);
  if (rc != SQLITE_OK) {
    if (!db) return fail(WriteStage::open, db_path);
    if ((rc & 0xFF) == SQLITE_CANTOPEN) return fail(WriteStage::open, message(db.get()) + ": " + db_path);
    return fail(WriteStage::open, message(db.get()));
  }
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return fail(WriteStage::open, message(db.get()));
  // Debian's SQLite leaves foreign keys off by default; this is the C form of
  // PRAGMA foreign_keys=ON, without compiling a statement.
  int fk_on = 0;
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_on) != SQLITE_OK || fk_on != 1)
    return fail(WriteStage::open, message(db.get()));
  Guard guard;
  if (sqlite3_set_authorizer(db.get(), &Guard::authorize, &guard) != SQLITE_OK || !disarm_fts3_tokenizer(db.get()))
    return fail(WriteStage::open, message(db.get()));

  if (sql.size() > kMaxTextBytes - 1) return fail(WriteStage::prepare, kTooBig);
  sqlite3_stmt* raw_stmt = nullptr;
  const char* tail = nullptr;
  bool retried = false;
  while (is_busy(rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), 0, &raw_stmt, &tail)) &&
         wait_again(db.get(), deadline))
    retried = true;
  Stmt stmt(raw_stmt);
  // The statement's own run waits as long as any, whatever compiling it took.
  if (retried && rc == SQLITE_OK && sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK)
    return fail(WriteStage::prepare, message(db.get()));
  if (guard.refused()) return fail(WriteStage::execute, guard.refusal);
  if (rc != SQLITE_OK) {
    const int offset = sqlite3_error_offset(db.get());
    if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0)
      return fail(WriteStage::prepare, message(db.get()) + " in " + sql + " at offset " + std::to_string(offset));
    return fail(WriteStage::prepare, message(db.get()));
  }

  if (stmt && params && params->is_object()) {
    for (const auto& [name, value] : params->items()) {
      if (name.find('\0') != std::string::npos) continue;
      const int index = sqlite3_bind_parameter_index(stmt.get(), name.c_str());
      if (index == 0) continue;
      auto bound = bind_value(db.get(), stmt.get(), index, name, value);
      if (!bound) return Unexpected<WriteError>(bound.error());
    }
  }

  // A statement that both changes the database and returns rows (RETURNING,
  // some pragmas) would be refused only after its changes were committed, so
  // the caller would be told of a failure for a write that happened. Refuse
  // it before it runs instead.
  if (stmt && sqlite3_column_count(stmt.get()) > 0 && sqlite3_stmt_readonly(stmt.get()) == 0)
    return fail(WriteStage::execute, kReturnedResults);

  guard.running = true;
  int step_rc = SQLITE_OK;
  int reset_rc = SQLITE_OK;
  do {
    step_rc = sqlite3_step(stmt.get());
    reset_rc = sqlite3_reset(stmt.get());
  } while (is_busy(step_rc) && !guard.refused() && sqlite3_get_autocommit(db.get()) != 0 &&
           wait_again(db.get(), deadline));
  if (guard.refused()) return fail(WriteStage::execute, guard.refusal);
  if (step_rc == SQLITE_ROW) return fail(WriteStage::execute, kReturnedResults);
  if (step_rc != SQLITE_DONE || reset_rc != SQLITE_OK) return fail(WriteStage::execute, message(db.get()));

  stmt.reset();
  WriteOutcome outcome;
  outcome.rows = static_cast<std::uint64_t>(sqlite3_changes64(db.get()));
  outcome.last_id = sqlite3_last_insert_rowid(db.get());
  return outcome;
}

std::string failure_text(const WriteError& error) {
  switch (error.stage) {
    case WriteStage::open: return "ouverture de la base : " + error.detail;
    case WriteStage::prepare: return "preparation SQL : " + error.detail;
    case WriteStage::bind: return "liaison du parametre " + error.name + " : " + error.detail;
    case WriteStage::execute: return "execution SQL : " + error.detail;
  }
  return error.detail;
}

std::string success_json(const WriteOutcome& outcome) {
  return "{\"last_id\":" + std::to_string(outcome.last_id) + ",\"ok\":true,\"rows\":" + std::to_string(outcome.rows) +
         "}";
}

std::string failure_json(const std::string& text) {
  std::string out = "{\"error\":";
  append_json_string(out, text);
  out.append(",\"ok\":false}");
  return out;
}

}  // namespace molavestra::corvane
