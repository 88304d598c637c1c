// molavestra-ctl: runs one of the shell's page commands from a console, for support
// staff and scripts, through the same dispatcher as the windows. Prints the JSON
// result on standard output (exit 0) or the rejection text on standard error (exit 1).

#include "commands/dispatcher.h"
#include "diagnostic/rapport.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"
#include "storage/backup.h"
#include "storage/backup_catalog.h"
#include "storage/backup_settings.h"
#include "storage/external_copy.h"
#include "storage/restore.h"
#include "webview/window_shell.h"

#include <nlohmann/json.hpp>

#include <chrono>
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
  out << "Usage : molavestra-ctl <commande> [argument] [--texte]\n"
         "\n"
         "Commandes :\n"
         "  initialiser          demarre le serveur local s'il ne repond pas, puis donne son etat\n"
         "  rafraichir_etat      etat du serveur local, nom et adresse de la machine\n"
         "  arreter_serveur      arrete le serveur local\n"
         "  redemarrer_serveur   redemarre le serveur local\n"
         "  diagnostic_complet   rapport de diagnostic de l'installation et du serveur\n"
         "  ouvrir_dossier_logs  ouvre le dossier des journaux\n"
         "  sauvegarde           sauvegarde la base de donnees et affiche le dossier cree\n"
         "                       (puis la copie dans le dossier de copie externe s'il y en a un)\n"
         "  etat_sauvegardes     sauvegardes locales et externes, verifiees, et avertissements\n"
         "  restaurer [<dossier>]\n"
         "                       remet en place une sauvegarde (la plus recente saine par defaut ;\n"
         "                       un nom du dossier des sauvegardes ou le chemin d'un dossier) ;\n"
         "                       la base actuelle est gardee dans data/avant-restauration-...\n"
         "  copie_externe [<dossier> | --aucune]\n"
         "                       affiche ou choisit le second emplacement des sauvegardes\n"
         "\n"
         "Options :\n"
         "  --texte              resultat lisible par une personne au lieu du JSON\n"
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
  std::cout << mv::utf8_from_path(made->folder) << std::endl;
  if (made->damage) {
    // The copy is kept, but a script must not take it for a sound backup.
    std::cerr << "Base endommagee : " << *made->damage << '\n';
    return kExitFailure;
  }
  // Off the machine too, once the local backup is made and said; a destination that
  // cannot take it is one line and never fails the backup.
  (void)mv::copy_backup_off_machine(supervisor.layout(), made->folder,
                                    [](std::string_view line) { std::cerr << line << '\n'; });
  return kExitOk;
}

int run_backup_state(const mv::InstallLayout& layout, bool as_person_text) {
  mv::CheckProgress progress;
  if (as_person_text) {
    // Checking big bases takes a while: say which one is being read.
    progress = [](std::string_view side, std::size_t at, std::size_t count, std::string_view name) {
      std::cerr << "Verification " << side << " " << at << "/" << count << " : " << name << '\n';
    };
  }
  const mv::BackupState state = mv::collect_backup_state(layout, std::chrono::system_clock::now(), progress);
  std::cout << (as_person_text ? mv::backup_state_to_text(state) : mv::backup_state_to_json(state) + '\n');
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailure;
}

int run_restore(const mv::ServerSupervisor& supervisor, const std::optional<std::string>& argument) {
  auto done = mv::restore_backup(supervisor, mv::RestoreSource::from_argument(argument),
                                 [](std::string_view line) { std::cout << line << std::endl; });
  if (!done) {
    std::cerr << done.error() << '\n';
    return kExitFailure;
  }
  return done->server_start ? kExitFailure : kExitOk;
}

int run_external_copy_setting(const mv::InstallLayout& layout, const std::optional<std::string>& argument, bool none,
                              bool as_person_text) {
  mv::BackupSettings settings;
  if (none || argument) {
    if (argument) {
      auto destination = mv::check_external_destination(layout, *argument);
      if (!destination) {
        std::cerr << destination.error() << '\n';
        return kExitFailure;
      }
      settings.external_copy = *destination;
    }
    if (auto written = mv::write_backup_settings(layout, settings); !written) {
      std::cerr << written.error() << '\n';
      return kExitFailure;
    }
  } else {
    auto read = mv::read_backup_settings(layout);
    if (!read) {
      std::cerr << read.error() << '\n';
      return kExitFailure;
    }
    settings = *read;
  }
  const std::optional<std::string> shown =
      settings.external_copy ? std::optional(mv::utf8_from_path(*settings.external_copy)) : std::nullopt;
  if (as_person_text) {
    std::cout << "Copie externe : " << shown.value_or("aucune") << '\n';
  } else {
    nlohmann::ordered_json j;
    j["copie_externe"] = shown ? nlohmann::ordered_json(*shown) : nlohmann::ordered_json();
    std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailure;
}

int run(int argc, char** argv) {
  std::optional<std::string> command;
  std::optional<std::string> argument;
  bool as_person_text = false;
  bool none = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(std::cout);
      return kExitOk;
    }
    const bool takes_argument = command && (*command == "restaurer" || *command == "copie_externe");
    if (arg == "--texte") {
      as_person_text = true;
    } else if (arg == "--aucune" && command == "copie_externe" && !argument) {
      none = true;
    } else if (!command && !arg.starts_with("--")) {
      command = std::string(arg);
    } else if (takes_argument && !argument && !none && !arg.empty()) {
      argument = std::string(arg);  // a folder: it may start with anything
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
  const bool storage_command = *command == "sauvegarde" || *command == "etat_sauvegardes" ||
                               *command == "restaurer" || *command == "copie_externe";
  if (!storage_command && !mv::is_command_name(*command)) return usage_error(*command);

  const mv::InstallLayout layout(mv::system_layout_environment());
  const mv::ServerSupervisor supervisor(layout, mv::system_process_control());
  if (*command == "sauvegarde") return run_backup(supervisor);
  if (*command == "etat_sauvegardes") return run_backup_state(layout, as_person_text);
  if (*command == "restaurer") return run_restore(supervisor, argument);
  if (*command == "copie_externe") return run_external_copy_setting(layout, argument, none, as_person_text);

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
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Erreur interne : " << e.what() << '\n';
    return kExitFailure;
  }
}
