#pragma once
// Whether the diagnostic report checks the DLLs that the server ships with in its bin
// folder: on Windows the file watcher (libwatcher-c.dll) and the VC++ runtime; a Linux
// installation has no such files.

namespace molavestra {

extern const bool kCheckServerDlls;

}  // namespace molavestra
