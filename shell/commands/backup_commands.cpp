/*
 * Handlers for three backup commands, all working from the supervisor's install layout. The state
 * command collects backup state as of now and answers as text or JSON; when `input.say` is set, it
 * reports which base is being checked. The restore command takes its source from a console
 * argument, from a page's JSON "dossier" name, or else the default, and sends each restore line
 * both to the answer and to `say`. The external copy command sets, clears or shows the external
 * destination in the backup settings.
 */
#include "commands/backup_commands.h"

#include "commands/workstation_commands.h"
#include "platform/utf8_path.h"
#include "storage/backup_catalog.h"
#include "storage/backup_settings.h"
#include "storage/restore.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace molavestra {

namespace {

// Dumps on one line with no indentation and no ASCII escaping. Invalid UTF-8 is replaced rather
// than throwing.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

CommandAnswer etat_sauvegardes(const CommandServices& services, const CommandInput& input) {
  CheckProgress progress;
  if (input.say) {
    // Checking big bases takes a while: say which one is being read.
    progress = [&](std::string_view side, std::size_t at, std::size_t count, std::string_view name) {
      input.say("Verification " + std::string(side) + " " + std::to_string(at) + "/" + std::to_string(count) + " : " +
                std::string(name));
    };
  }
  const BackupState state =
      collect_backup_state(services.supervisor.layout(), std::chrono::system_clock::now(), progress);
  return input.as_person_text ? backup_state_to_text(state) : backup_state_to_json(state);
}

CommandAnswer restaurer(const CommandServices& services, const CommandInput& input) {
  // A workstation refuses every restore before any argument is read.
  if (services.workstation) return std::unexpected(std::string(kWorkstationHasNoServerText));
  RestoreSource source;  // the newest sound local backup
  if (input.argument) {
    // A person at the console may name a folder of another PC.
    source = RestoreSource::from_argument(*input.argument);
  } else {
    // Parsed without exceptions: malformed JSON yields a discarded value, which is not an object,
    // so the default source is kept.
    const auto args = nlohmann::json::parse(input.args_json, nullptr, /*allow_exceptions=*/false);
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
  }
  std::vector<std::string> lines;
  auto done = restore_backup(services.supervisor, source, [&](std::string_view line) {
    lines.emplace_back(line);
    if (input.say) input.say(line);
  });
  if (!done) return std::unexpected(done.error());
  nlohmann::ordered_json answer;
  answer["source"] = utf8_from_path(done->source);
  answer["base_precedente"] =
      done->set_aside ? nlohmann::ordered_json(utf8_from_path(*done->set_aside)) : nlohmann::ordered_json();
  // True only when the server was running before the restore and `server_start` tests false.
  answer["serveur_relance"] = done->server_was_running && !done->server_start;
  answer["lignes"] = lines;
  return compact(answer);
}

CtlOutput copie_externe(const CommandServices& services, const CommandInput& input) {
  const InstallLayout& layout = services.supervisor.layout();
  BackupSettings settings;
  // With `none`, the destination stays empty and that is written, which clears it. With an
  // argument, the folder is checked first and stored. Either way the file gets a fresh
  // BackupSettings, so any other field is written at its default.
  if (input.none || input.argument) {
    if (input.argument) {
      auto destination = check_external_destination(layout, *input.argument);
      if (!destination) return {.result = {}, .failure = destination.error()};
      settings.external_copy = *destination;
    }
    if (auto written = write_backup_settings(layout, settings); !written) {
      return {.result = {}, .failure = written.error()};
    }
  } else {
    // With neither option, the settings are only read and shown.
    auto read = read_backup_settings(layout);
    if (!read) return {.result = {}, .failure = read.error()};
    settings = *read;
  }
  const std::optional<std::string> shown =
      settings.external_copy ? std::optional(utf8_from_path(*settings.external_copy)) : std::nullopt;
  if (input.as_person_text) return {.result = "Copie externe : " + shown.value_or("aucune"), .failure = {}};
  nlohmann::ordered_json j;
  // No destination becomes JSON null, giving {"copie_externe":null}.
  j["copie_externe"] = shown ? nlohmann::ordered_json(*shown) : nlohmann::ordered_json();
  return {.result = compact(j), .failure = {}};
}

}  // namespace molavestra
