#include "commands/dispatcher.h"

#include "commands/backup_commands.h"
#include "commands/system_diagnostic.h"
#include "diagnostic/network_identity.h"
#include "platform/open_default.h"
#include "platform/utf8_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace molavestra {
namespace {

CommandAnswer null_or_message(const std::expected<void, std::string>& outcome) {
  if (outcome) return std::string("null");
  return std::unexpected(outcome.error());
}

CommandAnswer run_async_command(const ServerSupervisor& supervisor, std::string_view name) {
  if (name == "initialiser") {
    return state_to_json(supervisor.start_if_needed([&] { return collect_state(supervisor); }));
  }
  if (name == "rafraichir_etat") return state_to_json(collect_state(supervisor));
  if (name == "arreter_serveur") return null_or_message(supervisor.stop());
  if (name == "redemarrer_serveur") return null_or_message(supervisor.restart());
  return report_to_json(diagnostic_complet(supervisor));  // diagnostic_complet
}

// Nothing may escape into the bridge; a surprise becomes the command's rejection.
CommandAnswer internal_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Erreur interne : ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Erreur interne."));
  }
}

}  // namespace

void open_folder_with_default_app(const std::filesystem::path& folder) {
  (void)open_with_default_app(utf8_from_path(folder));
}

bool is_command_name(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

EtatInitialisation collect_state(const ServerSupervisor& supervisor) {
  EtatInitialisation state;
  state.frankenphp_actif = supervisor.port_ready();
  state.hostname = lire_nom_machine();
  state.ip_locale = trouver_ip_locale();
  state.port = SERVER_PORT;
  state.url_locale = kLocalUrl;
  return state;
}

std::string state_to_json(const EtatInitialisation& state) {
  nlohmann::ordered_json j;
  j["frankenphp_actif"] = state.frankenphp_actif;
  j["hostname"] = state.hostname;
  j["ip_locale"] = state.ip_locale;
  j["port"] = state.port;
  j["url_locale"] = state.url_locale;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CommandDispatcher::CommandDispatcher(CommandServices services) : services_(std::move(services)) {
  if (!services_.open_folder) services_.open_folder = open_folder_with_default_app;
}

bool CommandDispatcher::dispatch_command(std::string_view name, CommandReply reply) {
  return dispatch_command(name, "{}", std::move(reply));
}

bool CommandDispatcher::dispatch_command(std::string_view name, std::string_view args_json, CommandReply reply) {
  if (is_backup_command_name(name)) {
    const ServerSupervisor* supervisor = &services_.supervisor;
    services_.runtime.spawn([supervisor, command = std::string(name), args = std::string(args_json),
                             reply = std::move(reply)] {
      CommandAnswer answer;
      try {
        answer = command == "restaurer" ? restore_command(*supervisor, args) : backup_state_command(*supervisor);
      } catch (...) {
        answer = internal_failure(std::current_exception());
      }
      reply(std::move(answer));
    });
    return true;
  }
  if (!is_command_name(name)) return false;

  if (name == "ouvrir_dossier_logs") {
    try {
      const auto logs = services_.supervisor.layout().logs_dir();
      std::error_code ignored;
      std::filesystem::create_directories(logs, ignored);
      services_.open_folder(logs);
    } catch (...) {
      // Showing the folder is best effort: the page gets null whatever happened.
    }
    reply(std::string("null"));
    return true;
  }

  const ServerSupervisor* supervisor = &services_.supervisor;
  services_.runtime.spawn([supervisor, command = std::string(name), reply = std::move(reply)] {
    CommandAnswer answer;
    try {
      answer = run_async_command(*supervisor, command);
    } catch (...) {
      answer = internal_failure(std::current_exception());
    }
    reply(std::move(answer));
  });
  return true;
}

}  // namespace molavestra
