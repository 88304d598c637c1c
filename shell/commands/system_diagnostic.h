#pragma once
// The diagnostic report fed by the real install layout and server supervisor.

#include "diagnostic/rapport.h"
#include "server/server_supervisor.h"

namespace molavestra {

DiagnosticSources system_diagnostic_sources(const ServerSupervisor& supervisor);

// The report, with the lines of the practice network when this PC is the main PC
// (network_commands.cpp).
RapportDiagnostic diagnostic_complet(const ServerSupervisor& supervisor);

}  // namespace molavestra
