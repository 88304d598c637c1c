#pragma once
// The commands about backups: their state, the restore of one, and where they are
// copied off the machine. Rows of the command table (commands/command_table.cpp).

#include "commands/command_table.h"

namespace molavestra {

// `etat_sauvegardes`: the JSON of the backup state (ctl --texte: the text for a
// person, with the progress of the checks said). Never fails.
CommandAnswer etat_sauvegardes(const CommandServices& services, const CommandInput& input);

// `restaurer`. From a page: {"dossier": "<name>"} names one of the local backups, checked
// against their listing (never a path); without it, the newest sound local backup.
// From ctl, the argument may also be a folder path (another PC's backup). Answers
// {"source":..,"base_precedente":..,"serveur_relance":..,"lignes":[..]}.
CommandAnswer restaurer(const CommandServices& services, const CommandInput& input);

// `copie_externe` (ctl): shows the second destination, sets it (argument) or turns it
// off (--aucune).
CtlOutput copie_externe(const CommandServices& services, const CommandInput& input);

}  // namespace molavestra
