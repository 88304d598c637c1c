#pragma once
// The command of the main PC side: `reseau` (ctl). A row of the command table
// (commands/command_table.cpp).

#include "commands/command_table.h"
#include "network/main_pc.h"

#include "diagnostic/verification.h"

#include <string>
#include <vector>

namespace molavestra {

// `reseau`: the state of the main PC side (what IT types on the workstations: the
// address and the root's fingerprint, and whether the network side answers);
// `reseau activer [--port N] [--adresse IP]` turns it on, `reseau desactiver` off.
CtlOutput reseau(const CommandServices& services, const CommandInput& input);

// The "Reseau du cabinet" lines of the diagnostic report: the address and the root's
// fingerprint that IT types on the workstations, and whether the network side
// answers. None while this PC is not the main PC; its unreadable settings are one line.
std::vector<Verification> main_pc_report_lines(const InstallLayout& layout);

// The state for a person, one fact per line (ctl --texte and the diagnostic report).
std::string main_pc_status_text(const MainPcStatus& status);

}  // namespace molavestra
