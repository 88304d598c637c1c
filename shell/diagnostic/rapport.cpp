/*
 * Builds the diagnostic report by running checks in a fixed order: the installation files in the
 * bin folder, the writable data folder and the database, the writable logs folder, then the port
 * and the server process. Each check appends its lines, errors and warnings to one
 * `RapportDiagnostic` through a `Collector`, so the order of calls decides the order of lines.
 * Each fact comes from a `DiagnosticSources` callback, called once at its own check.
 * `build_report` then adds the log path and tail, the timestamp, the port and the URL. The port
 * answer from `check_server` becomes `serveur_actif`.
 */
#include "diagnostic/rapport.h"

#include "diagnostic/log_tail.h"
#include "diagnostic/presence.h"
#include "platform/local_time.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace molavestra {
namespace {

// Wraps a reference to the report being built, so it must not outlive that report. Every check
// appends through it, and lines land in the order the `add` calls are made.
struct Collector {
  RapportDiagnostic& report;

  // A presence result always adds its line. Its error, present only when the presence check was
  // asked for one and the path is missing, goes to the errors in the same call, so the line and
  // its error stay together.
  void add(Presence presence) {
    report.verifications.push_back(std::move(presence.line));
    if (presence.error) report.erreurs.push_back(std::move(*presence.error));
  }
  // A line whose texts the check gives itself; `failure_detail` only when it failed.
  void add(std::string label, bool ok, std::string value, std::optional<std::string> failure_detail) {
    // The detail starts empty and takes `failure_detail` only when the check failed. Callers can
    // therefore pass their detail every time, as `check_data` and `check_logs_folder` do, and a
    // passing line still shows none.
    Verification line{std::move(label), ok, std::move(value), std::nullopt};
    if (!ok) line.detail = std::move(failure_detail);
    report.verifications.push_back(std::move(line));
  }
  void error(std::string text) { report.erreurs.push_back(std::move(text)); }
  void warning(std::string text) { report.avertissements.push_back(std::move(text)); }
};

// An empty `write_probe` is false in the test, so the real `tester_ecriture` is the default. An
// injected probe replaces it completely, which lets tests refuse a folder the real filesystem
// would accept.
bool can_write(const DiagnosticSources& sources, const std::filesystem::path& folder) {
  return sources.write_probe ? sources.write_probe(folder) : tester_ecriture(folder);
}

// Antivirus programs are known to remove libwatcher-c.dll as a false positive.
void check_watcher_dll(Collector& c, const std::filesystem::path& bin) {
  // The error flag is false, so the presence check adds no generic error. The specific error below
  // is the only one, and a missing DLL gives exactly one error line.
  auto watcher = verifier_presence("libwatcher-c.dll", bin / "libwatcher-c.dll", false);
  if (!watcher.line.ok) {
    // Replaces the generic detail the presence check set, keeping the line's label and value.
    watcher.line.detail =
        "Probablement supprimee par l'antivirus (faux positif Avast frequent). Excluez le dossier "
        "d'installation dans l'antivirus puis reinstallez.";
    c.error(
        "libwatcher-c.dll manquante : antivirus probablement responsable. FrankenPHP ne peut pas demarrer sans "
        "cette DLL.");
  }
  c.add(std::move(watcher));
}

// Without its own copy PHP may load an older runtime from System32.
void check_runtime_dlls(Collector& c, const std::filesystem::path& bin) {
  // Each of the three runtime DLLs gives its own line, in this order. A missing one only adds a
  // warning, unlike the watcher DLL, which adds an error.
  for (const char* dll : {"VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"}) {
    auto runtime = verifier_presence("Runtime VC++ (" + std::string(dll) + ") bundle", bin / dll, false);
    if (!runtime.line.ok) {
      runtime.line.detail =
          "DLL VC++ Redistributable absente du bundle. PHP pourrait charger une vieille version depuis System32 "
          "et generer un warning d'incompatibilite (14.x vs 14.44+).";
      c.warning(std::string(dll) +
                " absente de bin/ : risque d'incompatibilite si la machine n'a pas le VC++ Redistributable a jour.");
    }
    c.add(std::move(runtime));
  }
}

// The folder is checked with an error flag and the login page without one. If the whole folder is
// gone, both lines fail, giving one "introuvable" error for the folder plus the login warning.
void check_htdocs(Collector& c, const std::filesystem::path& root) {
  c.add(verifier_presence("Repertoire htdocs/", root / "htdocs", true));
  auto login = verifier_presence("htdocs/login.php", root / "htdocs" / "login.php", false);
  if (!login.line.ok) c.warning("login.php absent du dossier htdocs : l'app risque d'afficher une 404.");
  c.add(std::move(login));
}

// The bin folder, then what the server needs in it and beside it.
void check_installation(Collector& c, const DiagnosticSources& sources) {
  // When `bin_dir` gives nothing, the whole block reduces to one failed line and one error. The
  // program, DLL, Caddyfile, php.ini and htdocs lines are all skipped, so a report without bin has
  // six lines, with or without the DLL checks.
  const auto bin = sources.bin_dir();
  if (!bin) {
    c.add("Repertoire bin/", false, "INTROUVABLE", "FrankenPHP ne peut pas etre demarre. Reinstallez l'application.");
    c.error("Le repertoire bin/ contenant FrankenPHP est introuvable. L'installation est incomplete ou corrompue.");
    return;
  }
  c.add("Repertoire bin/", true, path_text(*bin), std::nullopt);
  c.add(verifier_presence(sources.server_program, *bin / sources.server_program, true));
  if (sources.check_server_dlls) check_watcher_dll(c, *bin);
  c.add(verifier_presence("Caddyfile", *bin / "Caddyfile", true));
  c.add(verifier_presence("php.ini", *bin / "php.ini", true));
  if (sources.check_server_dlls) check_runtime_dlls(c, *bin);
  // `install_root` may give nothing. The two htdocs lines are then skipped and an 11-line report
  // becomes 9 lines.
  if (const auto root = sources.install_root(*bin)) check_htdocs(c, *root);
}

// The data folder must take the database; the database itself is missing before the
// first successful start.
void check_data(Collector& c, const DiagnosticSources& sources) {
  // `data_dir` is asked before `database_path`, and the real probe creates missing folders, so a
  // fresh machine gets its data folder here.
  const auto data = sources.data_dir();
  const bool data_ok = can_write(sources, data);
  c.add("Dossier de donnees writable (ProgramData)", data_ok, path_text(data),
        "Impossible d'ecrire dans ce dossier. Ce compte doit etre membre du groupe molavestra (Utilisateurs sous "
        "Windows) : demandez a la personne qui s'occupe de ce PC de l'y ajouter.");
  if (!data_ok) {
    c.error("Impossible d'ecrire dans " + path_text(data) + " : la base de donnees ne pourra pas etre sauvegardee.");
  }

  // Without an error flag, a missing database is only a warning. It is expected before the
  // server's first successful start.
  auto database = verifier_presence("Base SQLite (molavestra.db)", sources.database_path(), false);
  if (!database.line.ok) {
    c.warning("La base de donnees n'existe pas encore. Elle sera creee au premier demarrage reussi du serveur.");
  }
  c.add(std::move(database));
}

// The server writes its log here; it will not start otherwise.
void check_logs_folder(Collector& c, const DiagnosticSources& sources) {
  const auto logs = sources.logs_dir();
  // The same probe as for the data folder. A file standing where the folder should be makes the
  // real probe answer false.
  const bool logs_ok = can_write(sources, logs);
  c.add("Dossier logs writable", logs_ok, path_text(logs),
        "FrankenPHP crashera au demarrage s'il ne peut pas ecrire ici.");
  if (!logs_ok) {
    c.error("Impossible d'ecrire dans le dossier de logs " + path_text(logs) + ". FrankenPHP ne pourra pas demarrer.");
  }
}

// One port probe for the whole report, then the process listing read against it.
// Answers whether the port answered.
bool check_server(Collector& c, const DiagnosticSources& sources) {
  const std::string& program = sources.server_program;
  const std::string port = std::to_string(sources.server_port);
  // One port probe for the whole report. Another program answering in the server's
  // place is named as such: it is the cause, not a server that does not answer.
  const PortAnswer answer = sources.probe_port();
  // An occupant rules out listening even if the probe also says `ecoute`. The port is then held by
  // another program, not by the server.
  const bool listening = answer.ecoute && !answer.occupant;
  const std::string port_label = "Serveur en ecoute sur " + sources.server_host + ":" + port;
  // The occupant's own text becomes the error verbatim, and the failed line gets a fixed value and
  // detail.
  if (answer.occupant) {
    c.add(port_label, false, "OCCUPE PAR UN AUTRE PROGRAMME",
          "Ce programme n'est pas le serveur de MolavestraViza : l'application ne lui est pas confiee.");
    c.error(*answer.occupant);
  } else {
    // The detail is passed every time but `add` keeps it only when the line failed, that is, when
    // the port gave no answer.
    c.add(port_label, listening, listening ? "OK" : "AUCUNE REPONSE",
          "FrankenPHP n'est pas joignable. Causes probables ci-dessus.");
  }

  // The process listing, read against the probe.
  const bool running = sources.process_running();
  const std::string process_label = "Process " + program;
  // With an occupant, the process line always fails with no detail and no zombie error, whatever
  // the listing says. For example, running plus occupant gives "process=actif / port=occupe".
  if (answer.occupant) {
    c.add(process_label, false, std::string("process=") + (running ? "actif" : "absent") + " / port=occupe",
          std::nullopt);
  } else if (running && !listening) {
    c.add(process_label, false, "EN COURS MAIS NE REPOND PAS",
          "Un process " + program +
              " tourne mais n'a pas bind le port. Ancien process zombie : "
              "redemarrer l'application devrait le tuer.");
    c.error(program + " zombie detecte : un ancien process bloque le port " + port +
            ". Cliquez sur 'Redemarrer le serveur' ou relancez l'application.");
  } else {
    const std::string value =
        std::string("process=") + (running ? "actif" : "absent") + " / port=" + (listening ? "ecoute" : "muet");
    // The line is ok when both agree: running and listening, or neither. Absent but listening
    // gives "process=absent / port=ecoute", a failed line with no error.
    c.add(process_label, running == listening, value, std::nullopt);
  }
  // The port answered and nobody else held it. This becomes `serveur_actif` in the report.
  return listening;
}

}  // namespace

// Formats the current system time as local time with a strftime-style pattern, for example
// "2024-01-02 03:04:05".
std::string local_timestamp() { return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"); }

// The four checks run in sequence and are not independent, because each appends to the same lists.
// The callback order is fixed by the order of the calls below.
RapportDiagnostic build_report(const DiagnosticSources& sources) {
  RapportDiagnostic report;
  Collector c{report};
  check_installation(c, sources);
  check_data(c, sources);
  check_logs_folder(c, sources);
  const bool listening = check_server(c, sources);

  // The log is read after the logs folder probe, and that probe leaves nothing behind in the
  // folder. A missing or unreadable log gives an empty tail, not an error.
  const auto log = sources.server_log_path();
  report.log_path = path_text(log);
  report.log_dernieres_lignes = read_log_tail(log);
  // An injected clock wins, so tests get a fixed timestamp. Otherwise the local time is used.
  report.horodatage = sources.timestamp ? sources.timestamp() : local_timestamp();
  report.serveur_actif = listening;
  report.port = sources.server_port;
  report.url_locale = sources.local_url;
  return report;
}

}  // namespace molavestra
