/*
 * Gives the Win32 file name of the server program, with its .exe suffix.
 */
#include "platform/server_program.h"

namespace molavestra {

const char* const kServerProgramName = "frankenphp.exe";

}  // namespace molavestra
