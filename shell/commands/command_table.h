#pragma once
// Every command of the shell in one table: the page commands that the embedded pages
// send through the bridge (molavestra-ctl runs them too) and the commands of
// molavestra-ctl alone. The dispatcher, ctl's help and the manual page all read it:
// adding a command is one row and its function in command_table.cpp.

#include "network/main_pc_check.h"
#include "runtime/task_runtime.h"
#include "server/server_supervisor.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

// Answer of one page command: the JSON text of the result (e.g. "null" or an object), or the rejection text.
using CommandAnswer = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandAnswer)>;  // called exactly once, on any thread

// Opens a folder with the desktop's default handler (platform/open_default.h).
void open_folder_with_default_app(const std::filesystem::path& folder);

struct CommandServices {
  const ServerSupervisor& supervisor;
  TaskRuntime& runtime;
  // How `ouvrir_dossier_logs` shows the folder; empty means the platform's default handler.
  std::function<void(const std::filesystem::path&)> open_folder = open_folder_with_default_app;
  // Set on a workstation: the commands of the local server answer for the main PC, and
  // none starts a server or touches a base.
  std::optional<WorkstationRole> workstation = std::nullopt;
  // The check of the main PC (`workstation`'s); unset: the system's, through the network.
  std::function<MainPcCheck()> check_main_pc = {};
};

// What came with a command: the page's arguments, or the words and options of ctl.
struct CommandInput {
  std::string args_json = "{}";         // the page's arguments, a JSON object
  std::optional<std::string> argument;  // ctl: the word after the command's name
  bool none = false;                    // ctl: --aucune
  bool as_person_text = false;          // ctl: --texte
  // ctl: every word after the name of a command that takes an action and its options
  // ("activer --port 5443"), in order; the command reads them itself.
  std::vector<std::string> words;
  // ctl: what a long command says while it runs (standard error); unset for the pages.
  std::function<void(std::string_view line)> say;
};

// What a command of ctl alone leaves for ctl to print: `result` on standard output
// (nothing when empty), `failure` on standard error; ctl exits 1 when there is one.
struct CtlOutput {
  std::string result;
  std::optional<std::string> failure;
};

enum class CommandUse {
  page,      // the pages through the bridge, and ctl
  ctl_only,  // molavestra-ctl alone
};

enum class AnsweredOn {
  worker,  // a worker thread of the runtime, after the dispatch returned
  caller,  // the caller's thread, before the dispatch returns
};

struct CommandRow {
  std::string_view name;
  CommandUse use = CommandUse::page;
  AnsweredOn answered_on = AnsweredOn::worker;  // page commands
  CommandAnswer (*run_page)(const CommandServices&, const CommandInput&) = nullptr;
  CtlOutput (*run_ctl)(const CommandServices&, const CommandInput&) = nullptr;
  std::string_view help;  // one line of French: ctl's help and its manual page
  // ctl: what may follow the name ("[<dossier>]"), and whether --aucune may.
  std::string_view argument;
  bool takes_none = false;
  // ctl: every word after the name goes to CommandInput::words (--texte excepted).
  bool takes_words = false;
};

// Every command, in the order ctl's help lists them.
std::span<const CommandRow> command_table();

// The row named exactly `name` (no case folding, no trimming), or nullptr.
const CommandRow* find_command(std::string_view name);

// True when the pages may send `name`.
bool is_command_name(std::string_view name);

// "Commande inconnue : {nom}", the answer to any other name.
std::string unknown_command_text(std::string_view name);

}  // namespace molavestra
