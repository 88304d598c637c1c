#pragma once
// The diagnostic report fed by the real install layout and server supervisor.

#include "diagnostic/rapport.h"
#include "server/server_supervisor.h"

namespace molavestra {

DiagnosticSources system_diagnostic_sources(const ServerSupervisor& supervisor);

inline RapportDiagnostic diagnostic_complet(const ServerSupervisor& supervisor) {
  return build_report(system_diagnostic_sources(supervisor));
}

}  // namespace molavestra
