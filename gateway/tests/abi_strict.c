/* The public header in plain C under strict flags, and the three functions
 * called the way a C caller would. */
#include "molavestra_corvane.h"

#include <stdio.h>
#include <string.h>

/* Counts failed checks, so every check still runs after an earlier one fails. */
static int failures = 0;

static void expect(int ok, const char* what, const char* text) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (got: %s)\n", what, text != NULL ? text : "NULL");
    ++failures;
  }
}

int main(void) {
  char* version = corvane_version();
  char* again = corvane_version();
  char* result;
  /* The 33 bytes are exactly the fixed prefix up to and including the space after "sqlite", so the
     SQLite version that follows is not compared. */
  expect(version != NULL && strncmp(version, "molavestra_corvane 0.1.0 (sqlite ", 33) == 0, "version text", version);
  expect(version != again, "a new string per call", again);
  corvane_free_string(version);
  corvane_free_string(again);

  result = corvane_execute_write(":memory:", NULL, "CREATE TABLE t(a)", NULL);
  expect(result != NULL && strcmp(result, "{\"last_id\":0,\"ok\":true,\"rows\":0}") == 0, "write on :memory:", result);
  corvane_free_string(result);

  /* NULL arguments still give a failure document rather than NULL, here at the execution stage. */
  result = corvane_execute_write(NULL, NULL, NULL, NULL);
  expect(result != NULL && strcmp(result, "{\"error\":\"execution SQL : not an error\",\"ok\":false}") == 0,
         "all arguments NULL", result);
  corvane_free_string(result);

  /* Freeing NULL must be accepted and do nothing. */
  corvane_free_string(NULL);
  /* Exit status 1 lets a test runner see that some check failed. */
  return failures == 0 ? 0 : 1;
}
