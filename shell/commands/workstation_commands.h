#pragma once
// A workstation's side of the commands: the state and the diagnostic report speak of
// the main PC instead of a local server, and `poste` (ctl) joins or leaves a main PC.

#include "commands/command_table.h"
#include "diagnostic/rapport.h"
#include "network/main_pc_check.h"
#include "server/etat_initialisation.h"

namespace molavestra {

// The splash page's state on a workstation: "active" when the main PC's application
// answers with the practice's certificate, at the main PC's address.
EtatInitialisation workstation_state(const WorkstationRole& role, const MainPcCheck& check);

// The diagnostic report of a workstation: one check per stage up to the first that
// fails, that failure as the error, in plain French with what to do.
RapportDiagnostic workstation_report(const WorkstationRole& role, const MainPcCheck& check);

// What a command that acts on the local server or the base answers on a workstation.
inline constexpr std::string_view kWorkstationHasNoServerText =
    "Ce PC est un poste de travail : le serveur et la base sont sur le PC principal.";

// `poste`: the state; `poste rejoindre <adresse> <empreinte>` makes this PC a
// workstation of that main PC; `poste quitter` makes it run on its own again.
CtlOutput poste(const CommandServices& services, const CommandInput& input);

}  // namespace molavestra
