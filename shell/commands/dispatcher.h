#pragma once
// Runs the page commands of the command table (commands/command_table.h) for the
// shell's own pages and for molavestra-ctl. Results travel as JSON text; failures as
// the French message. Knows nothing of the window toolkit.

#include "commands/command_table.h"
#include "server/etat_initialisation.h"
#include "server/server_supervisor.h"

#include <string>
#include <string_view>

namespace molavestra {

// Port probe, host name, local address; fixed port and URL.
EtatInitialisation collect_state(const ServerSupervisor& supervisor);

// {"frankenphp_actif":..,"hostname":..,"ip_locale":..,"port":..,"url_locale":..}, compact.
std::string state_to_json(const EtatInitialisation& state);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandServices services);
  // Replies exactly once. True when `name` is a page command: the reply comes from a worker thread, or
  // before this returns for a command answered on the caller's thread. False: declined, and already
  // answered with unknown_command_text.
  bool dispatch_command(std::string_view name, CommandReply reply);
  // The same with the page's arguments (a JSON object; "{}" when none), or with ctl's.
  bool dispatch_command(std::string_view name, std::string_view args_json, CommandReply reply);
  bool dispatch_command(std::string_view name, CommandInput input, CommandReply reply);

 private:
  CommandServices services_;
};

}  // namespace molavestra
