// molavestra-ctl: runs one of the shell's page commands from a console, for support
// staff and scripts, through the same dispatcher as the windows. Prints the JSON
// result on standard output (exit 0) or the rejection text on standard error (exit 1).

#include "commands/dispatcher.h"
#include "diagnostic/rapport.h"
#include "platform/console.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"
#include "storage/backup.h"
#include "webview/window_shell.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv = molavestra;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void print_usage(std::ostream& out) {
  out << "Usage : molavestra-ctl <commande> [--texte]\n"
         "\n"
         "Commandes :\n"
         "  initialiser          demarre le serveur local s'il ne repond pas, puis donne son etat\n"
         "  rafraichir_etat      etat du serveur local, nom et adresse de la machine\n"
         "  arreter_serveur      arrete le serveur local\n"
         "  redemarrer_serveur   redemarre le serveur local\n"
         "  diagnostic_complet   rapport de diagnostic de l'installation et du serveur\n"
         "  ouvrir_dossier_logs  ouvre le dossier des journaux\n"
         "  sauvegarde           sauvegarde la base de donnees et affiche le dossier cree\n"
         "\n"
         "Options :\n"
         "  --texte              resultat lisible par une personne au lieu du JSON\n"
         "  --version            version de molavestra-ctl\n"
         "  --help               cette aide\n"
         "\n"
         "Code de sortie : 0 succes, 1 echec de la commande, 2 commande inconnue.\n";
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
  if (value.is_null()) return "OK\n";
  if (value.is_object() && value.contains("frankenphp_actif")) return state_as_text(value);
  return json + '\n';
}

int usage_error(std::string_view command) {
  std::cerr << mv::webview::unknown_command_text(command) << "\n\n";
  print_usage(std::cerr);
  return kExitUsage;
}

int run_backup(const mv::ServerSupervisor& supervisor) {
  auto made = mv::create_backup(supervisor.layout(), mv::server_activity(supervisor));
  if (!made) {
    std::cerr << made.error() << '\n';
    return kExitFailure;
  }
  std::cout << mv::utf8_from_path(made->folder) << '\n';
  if (made->damage) {
    // The copy is kept, but a script must not take it for a sound backup.
    std::cerr << "Base endommagee : " << *made->damage << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

int run(int argc, char** argv) {
  std::optional<std::string> command;
  bool as_person_text = false;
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
      as_person_text = true;
    } else if (!command && !arg.starts_with("--")) {
      command = std::string(arg);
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
  const bool backup = *command == "sauvegarde";
  if (!backup && !mv::is_command_name(*command)) return usage_error(*command);

  const mv::InstallLayout layout(mv::system_layout_environment());
  const mv::ServerSupervisor supervisor(layout, mv::system_process_control());
  if (backup) return run_backup(supervisor);

  mv::TaskRuntime runtime(2, 1);
  mv::CommandDispatcher dispatcher(mv::CommandServices{supervisor, runtime});
  std::promise<mv::CommandAnswer> promise;
  auto answer_future = promise.get_future();
  const bool taken = dispatcher.dispatch_command(
      *command, [&promise](mv::CommandAnswer answer) { promise.set_value(std::move(answer)); });
  if (!taken) return usage_error(*command);
  const mv::CommandAnswer answer = answer_future.get();
  runtime.join();
  if (!answer) {
    std::cerr << answer.error() << '\n';
    return kExitFailure;
  }
  if (as_person_text) {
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
