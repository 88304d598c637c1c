/*
 * Routes page commands from the table to their runners, either inline or on a runtime worker, and
 * supplies the state JSON returned by several commands. The constructor fills in the services it
 * was given without. Every dispatch overload ends in the CommandInput one, which looks up the row
 * and declines anything that is not a page command. It turns any exception thrown by a runner into
 * a rejection, so the reply is called exactly once.
 */
#include "commands/dispatcher.h"

#include "diagnostic/network_identity.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace molavestra {
namespace {

// Nothing may escape into the bridge; a surprise becomes the command's rejection.
CommandAnswer internal_failure(std::exception_ptr failure) {
  // Rethrows in order to recover the message. A std::exception keeps its what() text; any other
  // thrown value gets a fixed text.
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Erreur interne : ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Erreur interne."));
  }
}

CommandAnswer run_guarded(const CommandRow& row, const CommandServices& services, const CommandInput& input) {
  try {
    return row.run_page(services, input);
  } catch (...) {
    return internal_failure(std::current_exception());
  }
}

}  // namespace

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
  // An indent of -1 gives compact output. With error_handler_t::replace, invalid UTF-8 (for
  // example in the host name) is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CommandDispatcher::CommandDispatcher(CommandServices services) : services_(std::move(services)) {
  // Calling an empty std::function throws bad_function_call, so ouvrir_dossier_logs would
  // otherwise fail on this input.
  if (!services_.open_folder) services_.open_folder = open_folder_with_default_app;
  if (services_.workstation && !services_.check_main_pc) {
    // Captures a reference to the supervisor's layout, which must outlive the dispatcher, and a
    // copy of the role.
    services_.check_main_pc = [&layout = services_.supervisor.layout(), role = *services_.workstation] {
      return check_main_pc(role, workstation_services(layout));
    };
  }
}

bool CommandDispatcher::dispatch_command(std::string_view name, CommandReply reply) {
  return dispatch_command(name, CommandInput{}, std::move(reply));
}

bool CommandDispatcher::dispatch_command(std::string_view name, std::string_view args_json, CommandReply reply) {
  CommandInput input;
  input.args_json = std::string(args_json);
  return dispatch_command(name, std::move(input), std::move(reply));
}

bool CommandDispatcher::dispatch_command(std::string_view name, CommandInput input, CommandReply reply) {
  const CommandRow* row = find_command(name);
  if (!row || row->use != CommandUse::page) {
    reply(std::unexpected(unknown_command_text(name)));
    return false;
  }
  if (row->answered_on == AnsweredOn::caller) {
    reply(run_guarded(*row, services_, input));
    return true;
  }
  // The task gets its own copy of the services and the input. The row pointer points into the
  // static table, so it stays valid after this returns; the supervisor and runtime are still
  // reached by reference.
  services_.runtime.spawn([row, services = services_, input = std::move(input), reply = std::move(reply)] {
    reply(run_guarded(*row, services, input));
  });
  return true;
}

}  // namespace molavestra
