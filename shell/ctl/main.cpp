// molavestra-ctl: runs one command of the shell's command table from a console, for
// support staff and scripts; the page commands go through the same dispatcher as the
// windows. Prints the JSON result on standard output (exit 0) or the rejection text on
// standard error (exit 1).

#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "diagnostic/rapport.h"
#include "network/main_pc.h"
#include "platform/console.h"
#include "platform/process_control.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mv = molavestra;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The options, listed after the commands with the same alignment.
constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
    {"--texte", "resultat lisible par une personne au lieu du JSON"},
    {"--version", "version de molavestra-ctl"},
    {"--aucune", "copie_externe : plus de copie hors de l'ordinateur"},
    {"--help", "cette aide"},
};

void print_usage(std::ostream& out) {
  std::size_t width = 0;
  for (const auto& row : mv::command_table()) width = std::max(width, row.name.size());
  for (const auto& [option, help] : kOptions) width = std::max(width, option.size());
  const auto line = [&](std::string_view name, std::string_view help) {
    out << "  " << name << std::string(width - name.size() + 2, ' ') << help << '\n';
  };
  out << "Usage : molavestra-ctl <commande> [argument] [--texte]\n\nCommandes :\n";
  for (const auto& row : mv::command_table()) {
    line(row.name, row.help);
    if (!row.argument.empty()) out << "  " << std::string(width + 2, ' ') << row.name << ' ' << row.argument << '\n';
  }
  out << "\nOptions :\n";
  for (const auto& [option, help] : kOptions) line(option, help);
  out << "\nCode de sortie : 0 succes, 1 echec de la commande, 2 commande inconnue.\n";
}

std::string state_as_text(const nlohmann::json& state) {
  std::string out;
  out += std::string("Serveur actif : ") + (state.value("frankenphp_actif", false) ? "oui" : "non") + '\n';
  out += "Nom de la machine : " + state.value("hostname", std::string()) + '\n';
  out += "Adresse locale : " + state.value("ip_locale", std::string()) + '\n';
  out += "URL locale : " + state.value("url_locale", std::string()) + '\n';
  return out;
}

// The person's form of a command's JSON result.
std::string as_text(std::string_view command, const std::string& json) {
  if (command == "diagnostic_complet") {
    if (auto report = mv::report_from_json(json)) return mv::report_to_text(*report);
  }
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded()) return json;  // already a person's text
  if (value.is_null()) return "OK\n";
  if (value.is_object() && value.contains("frankenphp_actif")) return state_as_text(value);
  return json + '\n';
}

int usage_error(std::string_view command) {
  std::cerr << mv::unknown_command_text(command) << "\n\n";
  print_usage(std::cerr);
  return kExitUsage;
}

int run_ctl_only(const mv::CommandRow& row, const mv::CommandServices& services, const mv::CommandInput& input) {
  const mv::CtlOutput output = row.run_ctl(services, input);
  if (!output.result.empty()) std::cout << output.result << '\n';
  std::cout.flush();
  if (output.failure) {
    std::cerr << *output.failure << '\n';
    return kExitFailure;
  }
  return std::cout ? kExitOk : kExitFailure;
}

int run(int argc, char** argv) {
  std::optional<std::string> command;
  mv::CommandInput input;
  const mv::CommandRow* row = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(std::cout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::cout << "molavestra-ctl " MOLAVESTRA_VERSION "\n";
      return kExitOk;
    }
    if (arg == "--texte") {
      input.as_person_text = true;
    } else if (!command && !arg.starts_with("--")) {
      command = std::string(arg);
      row = mv::find_command(*command);
    } else if (row && row->takes_words) {
      input.words.emplace_back(arg);
    } else if (arg == "--aucune" && row && row->takes_none && !input.argument && !input.none) {
      input.none = true;
    } else if (row && !row->argument.empty() && !input.argument && !input.none && !arg.empty()) {
      input.argument = std::string(arg);  // a folder: it may start with anything
    } else {
      std::cerr << "Argument inattendu : " << arg << "\n\n";
      print_usage(std::cerr);
      return kExitUsage;
    }
  }
  if (!command) {
    print_usage(std::cerr);
    return kExitUsage;
  }
  if (!row) return usage_error(*command);
  // What a long command says while it runs; the result stays alone on standard output.
  input.say = [](std::string_view line) { std::cerr << line << std::endl; };

  const mv::InstallLayout layout(mv::system_layout_environment());
  // The server that ctl starts shares the application on the practice network too
  // when this PC is the main PC, as the program's own start does.
  const mv::ServerSupervisor supervisor(layout, mv::system_process_control(), mv::stderr_line_sink(),
                                        mv::system_server_clock(),
                                        [&layout] { return mv::main_pc_server_environment(layout); });
  mv::TaskRuntime runtime(2, 1);
  // On a workstation the commands answer for the main PC and never start a server.
  const mv::CommandServices services{
      .supervisor = supervisor, .runtime = runtime, .workstation = mv::workstation_role(layout)};
  if (row->use == mv::CommandUse::ctl_only) return run_ctl_only(*row, services, input);

  mv::CommandDispatcher dispatcher(services);
  std::promise<mv::CommandAnswer> promise;
  auto answer_future = promise.get_future();
  dispatcher.dispatch_command(*command, input,
                              [&promise](mv::CommandAnswer answer) { promise.set_value(std::move(answer)); });
  const mv::CommandAnswer answer = answer_future.get();
  runtime.join();
  if (!answer) {
    std::cerr << answer.error() << '\n';
    return kExitFailure;
  }
  if (input.as_person_text) {
    std::cout << as_text(*command, *answer);
  } else {
    std::cout << *answer << '\n';
  }
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 text (accented paths, French messages) that a console shows as it is.
  mv::StandardStreamBuffer out(mv::StandardStream::output);
  mv::StandardStreamBuffer err(mv::StandardStream::error);
  std::streambuf* const cout_before = std::cout.rdbuf(&out);
  std::streambuf* const cerr_before = std::cerr.rdbuf(&err);
  int status = kExitFailure;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Erreur interne : " << e.what() << '\n';
  }
  std::cout.flush();
  std::cerr.flush();
  if (!std::cout) status = kExitFailure;
  std::cout.rdbuf(cout_before);
  std::cerr.rdbuf(cerr_before);
  return status;
}
