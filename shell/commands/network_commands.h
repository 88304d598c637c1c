#pragma once
// The command of the main PC side: `reseau` (ctl). A row of the command table
// (commands/command_table.cpp).

#include "commands/command_table.h"
#include "network/main_pc.h"

#include <string>

namespace molavestra {

// `reseau`: the state of the main PC side (what IT types on the workstations: the
// address and the root's fingerprint, and whether the network side answers);
// `reseau activer [--port N] [--adresse IP]` turns it on, `reseau desactiver` off.
CtlOutput reseau(const CommandServices& services, const CommandInput& input);

// The state for a person, one fact per line (ctl --texte and the diagnostic report).
std::string main_pc_status_text(const MainPcStatus& status);

}  // namespace molavestra
