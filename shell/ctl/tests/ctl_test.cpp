// molavestra-ctl as support staff run it, the same scenarios on every system: a real
// process, the real install layout, the stand-in server on 127.0.0.1:5051, real
// processes in the server's place.

#include "commands/command_table.h"
#include "ctl_fixture.h"
#include "diagnostic/network_identity.h"
#include "platform/server_program.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <set>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fixture and its helpers

std::string text(const fs::path& path) { return utf8_from_path(path); }

const std::string kServer = kServerProgramName;
const std::size_t kLast = CtlMachine::kReportLines - 1;  // the server process
const std::size_t kPort = CtlMachine::kReportLines - 2;  // the port

TEST_F(Ctl, ServerLifecycleThroughTheCommands) {
  // Nothing runs: stopping succeeds, the state says so, and the report agrees.
  CtlRun r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");

  r = ctl({"rafraichir_etat"});
  ASSERT_EQ(r.status, 0) << r.err;
  json etat = r.value();
  EXPECT_EQ(keys_of(etat), (Texts{"frankenphp_actif", "hostname", "ip_locale", "port", "url_locale"}));
  EXPECT_EQ(etat["frankenphp_actif"], false);
  EXPECT_EQ(etat["hostname"], lire_nom_machine());
  EXPECT_EQ(etat["ip_locale"], trouver_ip_locale());
  EXPECT_EQ(etat["port"], 5051);
  EXPECT_EQ(etat["url_locale"], "http://127.0.0.1:5051/");

  install_database();
  json report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), CtlMachine::kReportLines);
  EXPECT_EQ(report["verifications"][kLast]["libelle"], "Process " + kServer);
  EXPECT_EQ(report["verifications"][kLast]["valeur"], "process=absent / port=muet");
  EXPECT_EQ(report["verifications"][kLast]["ok"], true);
  EXPECT_EQ(report["verifications"][kPort]["valeur"], "AUCUNE REPONSE");
  EXPECT_EQ(report["erreurs"], json::array());

  // initialiser starts the stand-in and waits for it.
  r = ctl({"initialiser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], true) << r.out << r.err;
  EXPECT_TRUE(port_open());
  r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], true);

  // A server that answers is used as it is: nothing is stopped or started.
  const auto running = machine.servers();
  EXPECT_EQ(running.size(), 1u);
  r = ctl({"initialiser"});
  EXPECT_EQ(r.value()["frankenphp_actif"], true);
  EXPECT_EQ(machine.servers(), running);

  // Complete, healthy installation with its server running: every line good.
  report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), CtlMachine::kReportLines);
  for (const auto& line : report["verifications"]) {
    EXPECT_EQ(line["ok"], true) << line.dump();
    EXPECT_TRUE(line["detail"].is_null()) << line.dump();
  }
  EXPECT_EQ(report["verifications"][0]["valeur"], text(machine.bin()));
  EXPECT_EQ(report["verifications"][kLast]["valeur"], "process=actif / port=ecoute");
  EXPECT_EQ(report["erreurs"], json::array());
  EXPECT_EQ(report["avertissements"], json::array());
  EXPECT_EQ(report["serveur_actif"], true);
  EXPECT_EQ(report["log_path"], text(root / "logs" / "frankenphp.log"));
  EXPECT_NE(report["log_dernieres_lignes"].dump().find(CtlMachine::kServingLogLine), std::string::npos)
      << report["log_dernieres_lignes"].dump();

  // A backup of the working database while the server runs.
  r = ctl({"sauvegarde"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = path_from_utf8(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(folder.parent_path(), root / "backups");
  EXPECT_TRUE(fs::exists(folder / "molavestra.db"));

  r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(port_open());
  EXPECT_EQ(machine.servers().size(), 1u);
  EXPECT_NE(machine.servers(), running) << "a new server";

  r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(machine.servers().empty());
  r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], false);

  r = ctl({"diagnostic_complet", "--texte"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  [OK]     Process " + kServer + " : process=absent / port=muet\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  [ECHEC]  Serveur en ecoute sur 127.0.0.1:5051 : AUCUNE REPONSE\n"), std::string::npos);
}

TEST_F(Ctl, ProcessWithTheServerNameThatNeverListensIsAZombie) {
  install_database();
  machine.start_silent_server();
  // Wait until the listing sees it under the program's name.
  ASSERT_TRUE(
      eventually([&] { return diagnostic()["verifications"][kLast]["valeur"] != "process=absent / port=muet"; }));
  const json report = diagnostic();
  const auto& port_line = report["verifications"][kPort];
  const auto& process_line = report["verifications"][kLast];
  EXPECT_EQ(port_line["valeur"], "AUCUNE REPONSE");
  EXPECT_EQ(process_line["libelle"], "Process " + kServer);
  EXPECT_EQ(process_line["valeur"], "EN COURS MAIS NE REPOND PAS");
  EXPECT_EQ(process_line["ok"], false);
  EXPECT_EQ(process_line["detail"], "Un process " + kServer +
                                        " tourne mais n'a pas bind le port. Ancien process zombie : redemarrer "
                                        "l'application devrait le tuer.");
  EXPECT_EQ(report["erreurs"],
            json::array({kServer + " zombie detecte : un ancien process bloque le port 5051. Cliquez sur "
                                   "'Redemarrer le serveur' ou relancez l'application."}));
  EXPECT_EQ(report["serveur_actif"], false);

  // The restart kills it and brings the installed server up.
  const CtlRun r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(diagnostic()["verifications"][kLast]["valeur"], "process=actif / port=ecoute");
}

TEST_F(Ctl, PortAnsweredByAnotherProgramIsNeverTakenForTheServer) {
  // Any account may listen on the port before the server: what answers there is not
  // the practice application, and no command says otherwise.
  install_database();
  const std::vector<std::string> names = machine.start_foreign_listener();
  ASSERT_TRUE(eventually(port_open));

  const json report = diagnostic();
  EXPECT_EQ(report["verifications"][kPort]["valeur"], "OCCUPE PAR UN AUTRE PROGRAMME");
  EXPECT_EQ(report["verifications"][kPort]["ok"], false);
  EXPECT_EQ(report["verifications"][kLast]["valeur"], "process=absent / port=occupe");
  EXPECT_EQ(report["verifications"][kLast]["ok"], false);
  ASSERT_EQ(report["erreurs"].size(), 1u);
  const std::string occupied = report["erreurs"][0];
  const auto message = [](const std::string& name) {
    return "Le port 5051 est occupe par un autre programme (" + name +
           ") : ce n'est pas le serveur de MolavestraViza, l'application ne lui est pas confiee. Fermez ce "
           "programme, ou faites-le fermer par l'administrateur du poste, puis cliquez sur 'Redemarrer le serveur'.";
  };
  EXPECT_TRUE(std::ranges::any_of(names, [&](const std::string& name) { return occupied == message(name); }))
      << occupied;
  EXPECT_EQ(report["serveur_actif"], false);

  CtlRun r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  // initialiser fails at once, without a wait and without starting a server that
  // could not listen.
  r = ctl({"initialiser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  EXPECT_EQ(r.err, "[frankenphp] demarrage echoue : " + occupied + "\n");
  EXPECT_TRUE(machine.servers().empty());

  // Stopping or restarting is no success while it holds the port.
  for (const char* command : {"arreter_serveur", "redemarrer_serveur"}) {
    SCOPED_TRACE(command);
    r = ctl({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, occupied + "\n");
  }
  EXPECT_TRUE(port_open()) << "the other program is left alone";

  machine.stop_foreign_listener();
  ASSERT_TRUE(eventually([] { return !port_open(); }));
  r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Ctl, StartFailuresWithoutAnInstallation) {
  machine.lose_the_installation();
  const std::string missing = kServer + " introuvable. Re-installer MolavestraViza.";
  CtlRun r = ctl({"initialiser"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  EXPECT_EQ(r.err, "[frankenphp] demarrage echoue : " + missing + "\n");

  r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, missing + "\n");

  r = ctl({"sauvegarde"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Base absente : aucune sauvegarde effectuee.\n");

  // The report stops after the lines that need no bin folder, and says why.
  const json report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), 6u);
  EXPECT_EQ(report["verifications"][0]["valeur"], "INTROUVABLE");
  EXPECT_EQ(report["erreurs"][0],
            "Le repertoire bin/ contenant FrankenPHP est introuvable. L'installation est incomplete ou corrompue.");
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "logs"));
}

TEST_F(Ctl, NamesHelpAndUsage) {
  const CtlRun version = ctl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "molavestra-ctl 0.1.0\n");
  EXPECT_EQ(version.err, "");

  const CtlRun help = ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage : molavestra-ctl <commande> [argument] [--texte]\n")) << help.out;
  // One line per command of the table, then the options, every help in one column.
  std::set<std::size_t> help_columns;
  const auto expect_line = [&](std::string_view name, std::string_view line_text) {
    const std::size_t start = help.out.find("\n  " + std::string(name) + "  ");
    ASSERT_NE(start, std::string::npos) << name;
    const std::size_t end = help.out.find('\n', start + 1);
    const std::string line = help.out.substr(start + 1, end - start - 1);
    const std::size_t column = line.find_first_not_of(' ', 2 + name.size());
    EXPECT_EQ(line.substr(column), line_text);
    help_columns.insert(column);
  };
  for (const CommandRow& row : command_table()) expect_line(row.name, row.help);
  expect_line("--version", "version de molavestra-ctl");
  expect_line("--texte", "resultat lisible par une personne au lieu du JSON");
  EXPECT_EQ(help_columns.size(), 1u) << "aligned";
  struct Case {
    std::vector<std::string> args;
    std::string err_start;  // before the usage, which always follows
  } cases[] = {
      {{"Initialiser"}, "Commande inconnue : Initialiser\n"},
      {{"initialiser "}, "Commande inconnue : initialiser \n"},
      {{"Sauvegarde"}, "Commande inconnue : Sauvegarde\n"},
      {{}, ""},
      {{"diagnostic_complet", "x"}, ""},
      {{"--inconnu"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    const CtlRun r = ctl(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_NE(r.err.find("Usage : molavestra-ctl"), std::string::npos) << "the usage goes to standard error";
    EXPECT_NE(r.err.find("diagnostic_complet"), std::string::npos) << "and the list";
  }
  EXPECT_FALSE(port_open()) << "a declined name started something";
}

}  // namespace
}  // namespace molavestra
