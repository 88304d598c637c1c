#pragma once
// The page commands about backups: the state of the backups, and the restore of one
// of the local backups named by its folder name.

#include "commands/dispatcher.h"

#include <array>
#include <string_view>

namespace molavestra {

inline constexpr std::array<std::string_view, 2> kBackupCommandNames = {"etat_sauvegardes", "restaurer"};

bool is_backup_command_name(std::string_view name);

// `etat_sauvegardes`: the JSON of the backup state. Never fails.
CommandAnswer backup_state_command(const ServerSupervisor& supervisor);

// `restaurer` with {"dossier": "<name>"}: the name must be one the listing of the local
// backups shows (never a path); without it, the newest sound local backup. Answers
// {"source":..,"base_precedente":..,"serveur_relance":..,"lignes":[..]}.
CommandAnswer restore_command(const ServerSupervisor& supervisor, std::string_view args_json);

}  // namespace molavestra
