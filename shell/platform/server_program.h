#pragma once
// The file name of the local server program: "frankenphp" here, "frankenphp.exe" on
// Windows. It is the name searched for in the bin folder and the process name that
// is listed and killed; user texts that name the program use it.

namespace molavestra {

extern const char* const kServerProgramName;

}  // namespace molavestra
