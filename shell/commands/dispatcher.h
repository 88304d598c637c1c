#pragma once
// The commands that the shell's own pages send through the bridge: six names,
// matched exactly. Results travel as JSON text; failures as the French message.
// Knows nothing of the window toolkit: the GUI and molavestra-ctl both call it.

#include "runtime/task_runtime.h"
#include "server/etat_initialisation.h"
#include "server/server_supervisor.h"

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace molavestra {

// Answer of one command: the JSON text of the result (e.g. "null" or an object), or the rejection text.
using CommandAnswer = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandAnswer)>;  // called exactly once, on any thread

// Opens a folder with the desktop's default handler (platform/open_default.h).
void open_folder_with_default_app(const std::filesystem::path& folder);

struct CommandServices {
  const ServerSupervisor& supervisor;
  TaskRuntime& runtime;
  // How `ouvrir_dossier_logs` shows the folder; empty means the platform's default handler.
  std::function<void(const std::filesystem::path&)> open_folder = open_folder_with_default_app;
};

// The six command names, in the order the help of molavestra-ctl lists them.
inline constexpr std::array<std::string_view, 6> kCommandNames = {"initialiser",        "rafraichir_etat",
                                                                  "arreter_serveur",    "redemarrer_serveur",
                                                                  "diagnostic_complet", "ouvrir_dossier_logs"};

bool is_command_name(std::string_view name);

// Port probe, host name, local address; fixed port and URL.
EtatInitialisation collect_state(const ServerSupervisor& supervisor);

// {"frankenphp_actif":..,"hostname":..,"ip_locale":..,"port":..,"url_locale":..}, compact.
std::string state_to_json(const EtatInitialisation& state);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandServices services);
  // True when `name` is one of the six commands: the reply will come (async ones from a worker thread;
  // ouvrir_dossier_logs synchronously before this returns). False: declined, reply never called.
  bool dispatch_command(std::string_view name, CommandReply reply);
  // The same with the arguments the page sent (a JSON object; "{}" when none). The six
  // commands ignore them; the backup commands (commands/backup_commands.h) read theirs.
  bool dispatch_command(std::string_view name, std::string_view args_json, CommandReply reply);

 private:
  CommandServices services_;
};

}  // namespace molavestra
