#define FFI_SCOPE "molavestra_corvane"
#define FFI_LIB "./libmolavestra_corvane.so"
/*
 * The declarations of Corvane::CDEF, for PHP to load once at its start
 * (ffi.preload) into the scope "molavestra_corvane". The FFI_LIB lines must
 * come first. The library is found relative to the working folder of the
 * process: start PHP in the library's folder. A failure here stops PHP from
 * starting, so name this file only when the library is there.
 */
char* corvane_execute_write(const char* db_path, const char* reserved, const char* sql, const char* params_json);
void corvane_free_string(char* text);
char* corvane_version(void);
