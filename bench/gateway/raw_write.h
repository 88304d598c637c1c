#ifndef MOLAVESTRA_BENCH_RAW_WRITE_H
#define MOLAVESTRA_BENCH_RAW_WRITE_H

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

struct raw_visit {
  sqlite3_int64 patient_id;
  sqlite3_int64 praticien_id;
  const char* debut;
  sqlite3_int64 duree_min;
  const char* motif;
  const char* notes;
};

/* One INSERT as the gateway does it; SQLITE_OK on success. */
int raw_write(const char* db_path, const char* sql, const struct raw_visit* visit, sqlite3_int64* last_id);

#ifdef __cplusplus
}
#endif

#endif
