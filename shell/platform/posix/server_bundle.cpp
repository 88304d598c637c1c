/*
 * Turns the server DLL check off for POSIX builds.
 */
#include "platform/server_bundle.h"

namespace molavestra {

const bool kCheckServerDlls = false;

}  // namespace molavestra
