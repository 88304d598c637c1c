#include "commands/backup_commands.h"

#include "platform/utf8_path.h"
#include "storage/backup_catalog.h"
#include "storage/restore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace molavestra {

bool is_backup_command_name(std::string_view name) {
  return std::find(kBackupCommandNames.begin(), kBackupCommandNames.end(), name) != kBackupCommandNames.end();
}

CommandAnswer backup_state_command(const ServerSupervisor& supervisor) {
  return backup_state_to_json(collect_backup_state(supervisor.layout()));
}

CommandAnswer restore_command(const ServerSupervisor& supervisor, std::string_view args_json) {
  const auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  RestoreSource source;  // the newest sound local backup
  if (args.is_object() && args.contains("dossier")) {
    const auto& folder = args["dossier"];
    if (!folder.is_string() || folder.get<std::string>().empty()) {
      return std::unexpected(std::string("Nom de sauvegarde invalide."));
    }
    // A page names a local backup only: whatever it sends is a name, checked against
    // the listing, never a path.
    source.kind = RestoreSource::Kind::local_name;
    source.name = folder.get<std::string>();
  }
  std::vector<std::string> lines;
  auto done = restore_backup(supervisor, source, [&](std::string_view line) { lines.emplace_back(line); });
  if (!done) return std::unexpected(done.error());
  nlohmann::ordered_json answer;
  answer["source"] = utf8_from_path(done->source);
  answer["base_precedente"] =
      done->set_aside ? nlohmann::ordered_json(utf8_from_path(*done->set_aside)) : nlohmann::ordered_json();
  answer["serveur_relance"] = done->server_was_running && !done->server_start;
  answer["lignes"] = lines;
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace molavestra
