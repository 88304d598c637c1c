/*
 * molavestra_corvane: the write gateway of MolavestraViza.
 *
 * One parameterised SQLite write per call, answered with a JSON text. The
 * library keeps nothing between calls: every call opens the database, runs the
 * first statement of the SQL text and closes the database again. All three
 * functions may be called from any thread, concurrently, and never fail by
 * unwinding or by aborting the caller (memory exhaustion aside, which ends the
 * process).
 *
 * Text arguments are NUL-terminated UTF-8. NULL reads as the empty text; bytes
 * that are not valid UTF-8 are replaced by U+FFFD (one per maximal invalid
 * subsequence) before use. The library keeps no pointer to an argument after
 * it returns.
 *
 * Ownership of returned strings: every `char *` returned by this library is a
 * new NUL-terminated UTF-8 string that belongs to the caller. Release each one
 * exactly once with corvane_free_string() (never with free() or any other
 * allocator), from any thread, and do not touch it afterwards. Two calls never
 * return the same pointer, even for equal texts.
 */
#ifndef MOLAVESTRA_CORVANE_H
#define MOLAVESTRA_CORVANE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(MOLAVESTRA_CORVANE_BUILD)
#    define CORVANE_API __declspec(dllexport)
#  else
#    define CORVANE_API __declspec(dllimport)
#  endif
#else
#  define CORVANE_API __attribute__((visibility("default")))
#endif

/*
 * Runs the first SQL statement of `sql` on the SQLite database `db_path` (a
 * file path or an SQLite URI filename; a missing file is created), with the
 * named or numbered parameters of the JSON object `params_json` bound by their
 * full name, prefix included (":id", "@id", "$id", "?1"). `reserved` is not
 * read; pass anything, NULL included.
 *
 * Returns the result as a compact JSON object, owned by the caller (release it
 * with corvane_free_string):
 *   success: {"last_id":<int64>,"ok":true,"rows":<uint64>}
 *   failure: {"error":"<stage prefix> : <detail>","ok":false}
 * Never returns NULL.
 */
CORVANE_API char* corvane_execute_write(const char* db_path, const char* reserved, const char* sql,
                                        const char* params_json);

/*
 * Releases a string returned by corvane_execute_write or corvane_version.
 * NULL is allowed and does nothing.
 */
CORVANE_API void corvane_free_string(char* text);

/*
 * Returns "molavestra_corvane 0.1.0 (sqlite <version>)", where <version> is
 * the version of the SQLite library in use at the time of the call. The string
 * is owned by the caller (release it with corvane_free_string). Never returns
 * NULL.
 */
CORVANE_API char* corvane_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MOLAVESTRA_CORVANE_H */
