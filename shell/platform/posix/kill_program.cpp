/*
 * Holds one constant: the program name "kill" for POSIX builds.
 */
#include "platform/kill_program.h"

namespace molavestra {

const char* const kKillProgramName = "kill";

}  // namespace molavestra
