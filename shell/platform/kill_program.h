#pragma once
// The name of what force-kills the server's processes, as messages give it when it
// cannot be run: "taskkill" on Windows, "kill" here.

namespace molavestra {

extern const char* const kKillProgramName;

}  // namespace molavestra
