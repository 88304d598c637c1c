/* The floor of the benchmark: the SQLite calls that one gateway write makes,
 * written directly in C with the values at hand (no JSON), opening and
 * closing the database per write like the library does. */
#include "raw_write.h"

#include <sqlite3.h>
#include <stddef.h>

static int bind_text(sqlite3_stmt* stmt, const char* name, const char* value) {
  int index = sqlite3_bind_parameter_index(stmt, name);
  return index == 0 ? SQLITE_OK : sqlite3_bind_text(stmt, index, value, -1, SQLITE_TRANSIENT);
}

static int bind_int(sqlite3_stmt* stmt, const char* name, sqlite3_int64 value) {
  int index = sqlite3_bind_parameter_index(stmt, name);
  return index == 0 ? SQLITE_OK : sqlite3_bind_int64(stmt, index, value);
}

int raw_write(const char* db_path, const char* sql, const struct raw_visit* v, sqlite3_int64* last_id) {
  sqlite3* db = NULL;
  sqlite3_stmt* stmt = NULL;
  int fk = 0;
  int rc;
  if (!sqlite3_threadsafe()) return SQLITE_MISUSE;
  rc = sqlite3_open_v2(
      db_path, &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, NULL);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(db, sql, -1, 0, &stmt, NULL);
  /* In the gateway's order: byte order of the names. */
  if (rc == SQLITE_OK) rc = bind_text(stmt, ":debut", v->debut);
  if (rc == SQLITE_OK) rc = bind_int(stmt, ":duree", v->duree_min);
  if (rc == SQLITE_OK) rc = bind_text(stmt, ":motif", v->motif);
  if (rc == SQLITE_OK) rc = bind_text(stmt, ":notes", v->notes);
  if (rc == SQLITE_OK) rc = bind_int(stmt, ":patient", v->patient_id);
  if (rc == SQLITE_OK) rc = bind_int(stmt, ":praticien", v->praticien_id);
  if (rc == SQLITE_OK) {
    int step = sqlite3_step(stmt);
    int reset = sqlite3_reset(stmt);
    rc = step == SQLITE_DONE ? reset : (step == SQLITE_ROW ? SQLITE_MISUSE : step);
  }
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK && sqlite3_changes64(db) != 1) rc = SQLITE_ERROR;
  *last_id = sqlite3_last_insert_rowid(db);
  sqlite3_close(db);
  return rc;
}
