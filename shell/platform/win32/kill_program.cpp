/*
 * Names the program that ends processes on Windows.
 */
#include "platform/kill_program.h"

namespace molavestra {

const char* const kKillProgramName = "taskkill";

}  // namespace molavestra
