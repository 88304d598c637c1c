// The C entry points: argument reading, result strings, and the wall that
// keeps every exception inside the library.
#include "molavestra_corvane.h"

#include "text.h"
#include "write.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using namespace molavestra::corvane;

[[noreturn]] void out_of_memory() {
  std::fputs("molavestra_corvane: out of memory\n", stderr);
  std::abort();
}

// Returned strings come from malloc so that corvane_free_string is a plain
// free(); a text holding a NUL byte cannot be a C string and gives NULL.
char* to_c_string(const std::string& text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) out_of_memory();
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

std::string run(const char* db_path, const char* sql, const char* params_json) {
  const auto result = execute_write(read_utf8_lossy(db_path), read_utf8_lossy(sql), read_utf8_lossy(params_json));
  if (result) return success_json(*result);
  return failure_json(failure_text(result.error()));
}

}  // namespace

extern "C" char* corvane_execute_write(const char* db_path, const char* reserved, const char* sql,
                                       const char* params_json) {
  static_cast<void>(reserved);
  try {
    return to_c_string(run(db_path, sql, params_json));
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (...) {
    // Nothing in the write throws by design; should something still do, the
    // caller gets a failure rather than an unwinding through C frames.
    return to_c_string("{\"error\":\"execution SQL : erreur interne\",\"ok\":false}");
  }
}

extern "C" void corvane_free_string(char* text) { std::free(text); }

extern "C" char* corvane_version(void) {
  try {
    return to_c_string(std::string("molavestra_corvane 0.1.0 (sqlite ") + sqlite3_libversion() + ")");
  } catch (...) {
    out_of_memory();
  }
}
