#pragma once
// The diagnostic report fed by the real install layout and server supervisor.

#include "diagnostic/rapport.h"
#include "server/server_supervisor.h"

namespace molavestra {

SourcesDiagnostic sources_systeme(const ServerSupervisor& supervisor);

inline RapportDiagnostic diagnostic_complet(const ServerSupervisor& supervisor) {
  return construire_rapport(sources_systeme(supervisor));
}

}  // namespace molavestra
