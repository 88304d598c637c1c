/*
 * Holds the fixed table of shell commands and the page and ctl functions its rows point to, and
 * answers lookups by name. Each row is built by one of three constexpr helpers, which set the
 * row's use and the one runner pointer that matches it. A compile-time check rejects empty names,
 * empty or multi-line help, and duplicate names. Runners that would touch the local server first
 * test `workstation`: on a workstation they either answer with the main PC's state or reject with
 * the workstation text. The dispatcher and ctl reach rows only through command_table and
 * find_command, which compare names exactly.
 */
#include "commands/command_table.h"

#include "commands/backup_commands.h"
#include "commands/dispatcher.h"
#include "commands/network_commands.h"
#include "commands/system_diagnostic.h"
#include "commands/workstation_commands.h"
#include "platform/open_default.h"
#include "platform/utf8_path.h"
#include "storage/backup.h"
#include "storage/external_copy.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace molavestra {
namespace {

// Turns a void outcome into a page answer: on success the JSON text null, on failure the same
// message as the rejection.
CommandAnswer null_or_message(const std::expected<void, std::string>& outcome) {
  if (outcome) return std::string("null");
  return std::unexpected(outcome.error());
}

// A workstation starts no server: its state is the main PC's.
CommandAnswer workstation_state_json(const CommandServices& s) {
  return state_to_json(workstation_state(*s.workstation, s.check_main_pc()));
}

CommandAnswer initialiser(const CommandServices& s, const CommandInput&) {
  if (s.workstation) return workstation_state_json(s);
  // The state is collected by the lambda handed to start_if_needed, and what start_if_needed
  // returns is what the page receives.
  return state_to_json(s.supervisor.start_if_needed([&] { return collect_state(s.supervisor); }));
}

CommandAnswer rafraichir_etat(const CommandServices& s, const CommandInput&) {
  if (s.workstation) return workstation_state_json(s);
  // Unlike initialiser, this only reads the state and never starts the server.
  return state_to_json(collect_state(s.supervisor));
}

CommandAnswer arreter_serveur(const CommandServices& s, const CommandInput&) {
  // Stopping or restarting is refused on a workstation, because there is no local server to act
  // on.
  if (s.workstation) return std::unexpected(std::string(kWorkstationHasNoServerText));
  return null_or_message(s.supervisor.stop());
}

CommandAnswer redemarrer_serveur(const CommandServices& s, const CommandInput&) {
  if (s.workstation) return std::unexpected(std::string(kWorkstationHasNoServerText));
  return null_or_message(s.supervisor.restart());
}

CommandAnswer diagnostic_complet(const CommandServices& s, const CommandInput&) {
  // On a workstation the report describes the role and the main PC check, not a local install.
  if (s.workstation) return report_to_json(workstation_report(*s.workstation, s.check_main_pc()));
  return report_to_json(molavestra::diagnostic_complet(s.supervisor));
}

CommandAnswer ouvrir_dossier_logs(const CommandServices& s, const CommandInput&) {
  try {
    // layout() and open_folder may throw, and the catch below absorbs that. The error_code
    // overload of create_directories reports failure in `ignored` instead of throwing, so
    // open_folder is still tried when the folder could not be made.
    const auto logs = s.supervisor.layout().logs_dir();
    std::error_code ignored;
    std::filesystem::create_directories(logs, ignored);
    s.open_folder(logs);
  } catch (...) {
    // Showing the folder is best effort: the page gets null whatever happened.
  }
  return std::string("null");
}

// Outcomes: on a workstation, or when creation fails, the result is empty and there is a failure.
// A damaged base gives both the folder path and a failure, so ctl prints the path and still exits
// 1.
CtlOutput sauvegarde(const CommandServices& s, const CommandInput& input) {
  if (s.workstation) return {.result = {}, .failure = std::string(kWorkstationHasNoServerText)};
  auto made = create_backup(s.supervisor.layout(), server_activity(s.supervisor));
  if (!made) return {.result = {}, .failure = made.error()};
  CtlOutput out{.result = utf8_from_path(made->folder), .failure = std::nullopt};
  // The copy is kept, but a script must not take it for a sound backup.
  if (made->damage) {
    out.failure = "Base endommagee : " + *made->damage;
    return out;
  }
  // Off the machine too, once the local backup is made; a destination that cannot take
  // it is one line and never fails the backup.
  (void)copy_backup_off_machine(s.supervisor.layout(), made->folder, input.say);
  return out;
}

// Builds a page row; run_ctl stays nullptr. answered_on defaults to worker, and
// ouvrir_dossier_logs is the only row below that passes caller.
constexpr CommandRow page(std::string_view name, CommandAnswer (*run)(const CommandServices&, const CommandInput&),
                          std::string_view help, AnsweredOn answered_on = AnsweredOn::worker,
                          std::string_view argument = {}) {
  return {.name = name,
          .use = CommandUse::page,
          .answered_on = answered_on,
          .run_page = run,
          .help = help,
          .argument = argument};
}

// Builds a ctl row with run_page left nullptr; takes_none is passed as true only by copie_externe.
constexpr CommandRow ctl_only(std::string_view name, CtlOutput (*run)(const CommandServices&, const CommandInput&),
                              std::string_view help, std::string_view argument = {}, bool takes_none = false) {
  return {.name = name,
          .use = CommandUse::ctl_only,
          .run_ctl = run,
          .help = help,
          .argument = argument,
          .takes_none = takes_none};
}

// Builds a ctl row whose every word after the name goes to CommandInput::words; the reseau and
// poste rows use it.
constexpr CommandRow ctl_with_words(std::string_view name,
                                    CtlOutput (*run)(const CommandServices&, const CommandInput&),
                                    std::string_view help, std::string_view argument) {
  return {.name = name,
          .use = CommandUse::ctl_only,
          .run_ctl = run,
          .help = help,
          .argument = argument,
          .takes_words = true};
}

// The array order is the order of ctl's help. Lookup is a linear search by name, so the order
// changes nothing else.
constexpr std::array kCommands = {
    page("initialiser", initialiser, "demarre le serveur local s'il ne repond pas, puis donne son etat"),
    page("rafraichir_etat", rafraichir_etat, "etat du serveur local, nom et adresse de la machine"),
    page("arreter_serveur", arreter_serveur, "arrete le serveur local"),
    page("redemarrer_serveur", redemarrer_serveur, "redemarre le serveur local"),
    page("diagnostic_complet", diagnostic_complet, "rapport de diagnostic de l'installation et du serveur"),
    page("ouvrir_dossier_logs", ouvrir_dossier_logs, "ouvre le dossier des journaux", AnsweredOn::caller),
    ctl_only("sauvegarde", sauvegarde,
             "sauvegarde la base de donnees, affiche le dossier cree et le copie dans la copie externe choisie"),
    page("etat_sauvegardes", etat_sauvegardes,
         "sauvegardes locales et externes, verifiees, de la plus recente a la plus ancienne, et avertissements"),
    page("restaurer", restaurer,
         "remet en place une sauvegarde (la plus recente saine par defaut) ; la base actuelle est gardee de cote",
         AnsweredOn::worker, "[<dossier>]"),
    ctl_only("copie_externe", copie_externe,
             "affiche ou choisit le dossier ou chaque sauvegarde est copiee hors de l'ordinateur",
             "[<dossier> | --aucune]", true),
    ctl_with_words("reseau", reseau,
                   "affiche, active ou desactive le partage de l'application sur le reseau du cabinet (PC principal)",
                   "[activer [--port <port>] [--adresse <IPv4>] | desactiver]"),
    ctl_with_words("poste", poste,
                   "affiche, rejoint ou quitte le PC principal dont ce PC montre l'application (poste de travail)",
                   "[rejoindre <adresse> <empreinte> | quitter]"),
};

// Evaluated at compile time through the static_assert. Each name is compared only with the rows
// before it, so n rows cost n(n-1)/2 comparisons; for the 12 rows here that is 66.
constexpr bool rows_are_sound() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const CommandRow& row = kCommands[i];
    // A line break in help would split a command's entry in ctl's one-line-per-command help.
    if (row.name.empty() || row.help.empty() || row.help.find('\n') != std::string_view::npos) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kCommands[j].name == row.name) return false;
    }
  }
  return true;
}
// Whether each row has the runner of its use is a test: the address of a function of
// another file is no constant for every compiler setting (the sanitizer build).
static_assert(rows_are_sound(), "each command: a unique name, one line of help");

}  // namespace

// The outcome of open_with_default_app is discarded, so a handler that fails to start is not
// reported to the caller.
void open_folder_with_default_app(const std::filesystem::path& folder) {
  (void)open_with_default_app(utf8_from_path(folder));
}

// A view over the static array, valid for the whole run of the program.
std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  // Exact equality through the projection onto name. The first match is the only one, because
  // rows_are_sound forbids duplicate names.
  const auto row = std::ranges::find(kCommands, name, &CommandRow::name);
  return row == kCommands.end() ? nullptr : &*row;
}

bool is_command_name(std::string_view name) {
  const CommandRow* row = find_command(name);
  // A ctl_only row is found but still gives false, so the pages cannot send `sauvegarde`.
  return row && row->use == CommandUse::page;
}

std::string unknown_command_text(std::string_view name) { return "Commande inconnue : " + std::string(name); }

}  // namespace molavestra
