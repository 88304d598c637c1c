/*
 * Defines the Win32 value of kCheckServerDlls as true.
 */
#include "platform/server_bundle.h"

namespace molavestra {

const bool kCheckServerDlls = true;

}  // namespace molavestra
