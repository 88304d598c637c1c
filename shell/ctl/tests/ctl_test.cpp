// molavestra-ctl as support staff run it: a real process, the real install layout
// from PROGRAMDATA and MOLAVESTRA_BIN_DIR, the demo installation with its stand-in
// server on 127.0.0.1:5051, real processes in the server's place.

#include "caddy_server.h"
#include "commands/dispatcher.h"
#include "diagnostic/network_identity.h"
#include "fake_layout_environment.h"
#include "platform/process_control.h"
#include "recording_opener.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;

const fs::path kDemo = MV_DEMO_INSTALL;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};  // a /proc file of a process that just ended
  }
}

// The process environment with some variables replaced or removed (nullopt).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

pid_t spawn(const std::vector<std::string>& args, const EnvChanges& changes, const fs::path& out, const fs::path& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = environment_with(changes);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool port_open() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5051);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Processes whose argv[0] is the server's name.
std::set<pid_t> server_pids() {
  std::set<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_all(entry.path() / "cmdline");
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "frankenphp") pids.insert(std::stoi(name));
  }
  return pids;
}

// A helper process of a test, ended (by its id) with the test.
struct Background {
  pid_t pid = -1;
  Background(const std::vector<std::string>& args, const fs::path& dir) {
    pid = spawn(args, {}, dir / "bg.out", dir / "bg.err");
  }
  ~Background() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct CtlRun {
  int status = -1;
  std::string out, err;
  json value() const { return json::parse(out); }
};

class Ctl : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp.path() / "ProgramData" / "MolavestraViza";
  EnvChanges env{{"PROGRAMDATA", (tmp.path() / "ProgramData").string()},
                 {"MOLAVESTRA_BIN_DIR", (kDemo / "bin").string()}};

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kDemo / "bin" / "frankenphp")) << "demo installation not built: " << kDemo;
    // Start from a machine without a server; anything else on the port spoils the cases.
    ASSERT_EQ(ctl({"arreter_serveur"}).status, 0);
    ASSERT_TRUE(eventually([] { return !port_open(); })) << "port 5051 is held by another program";
  }
  void TearDown() override {
    // Every server process that these cases started goes with them.
    ctl({"arreter_serveur"});
  }

  CtlRun ctl(const std::vector<std::string>& args, const EnvChanges& more = {}) {
    std::vector<std::string> argv{MV_CTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges changes = env;
    for (const auto& [k, v] : more) changes[k] = v;
    const fs::path out = tmp.path() / "ctl.out", err = tmp.path() / "ctl.err";
    const pid_t pid = spawn(argv, changes, out, err);
    CtlRun run;
    if (pid < 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_all(out);
    run.err = read_all(err);
    return run;
  }

  json diagnostic() {
    const CtlRun r = ctl({"diagnostic_complet"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.value();
  }

  void install_database() {
    fs::create_directories(root / "data");
    fs::copy_file(kDemo / "htdocs" / "app" / "db" / "molavestra.db", root / "data" / "molavestra.db");
  }
};

Texts keys_of(const json& j) {
  Texts k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

const char* const kZombieError =
    "frankenphp zombie detecte : un ancien process bloque le port 5051. Cliquez sur 'Redemarrer le serveur' ou "
    "relancez l'application.";

TEST_F(Ctl, ServerLifecycleThroughTheCommands) {
  // Nothing runs: stopping succeeds, the state says so, and the report agrees.
  CtlRun r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0);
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
  EXPECT_EQ(report["verifications"].size(), 11u);
  EXPECT_EQ(report["verifications"][10]["valeur"], "process=absent / port=muet");
  EXPECT_EQ(report["verifications"][10]["ok"], true);
  EXPECT_EQ(report["verifications"][9]["valeur"], "AUCUNE REPONSE");
  EXPECT_EQ(report["erreurs"], json::array());

  // initialiser starts the stand-in and waits for it.
  r = ctl({"initialiser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], true) << r.out << r.err;
  EXPECT_TRUE(port_open());

  r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], true);

  // A server that answers is used as it is: nothing is stopped or started.
  const auto running = server_pids();
  EXPECT_FALSE(running.empty());
  r = ctl({"initialiser"});
  EXPECT_EQ(r.value()["frankenphp_actif"], true);
  EXPECT_EQ(server_pids(), running);

  // Complete, healthy installation with its server running.
  report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), 11u);
  for (const auto& line : report["verifications"]) {
    EXPECT_EQ(line["ok"], true) << line.dump();
    EXPECT_TRUE(line["detail"].is_null()) << line.dump();
  }
  EXPECT_EQ(report["verifications"][0]["valeur"], (kDemo / "bin").string());
  EXPECT_EQ(report["verifications"][10]["valeur"], "process=actif / port=ecoute");
  EXPECT_EQ(report["erreurs"], json::array());
  EXPECT_EQ(report["avertissements"], json::array());
  EXPECT_EQ(report["serveur_actif"], true);
  EXPECT_EQ(report["log_path"], (root / "logs" / "frankenphp.log").string());
  EXPECT_NE(report["log_dernieres_lignes"].dump().find("frankenphp: http://127.0.0.1:5051/"), std::string::npos)
      << report["log_dernieres_lignes"].dump();

  // A backup of the working database while the server runs.
  r = ctl({"sauvegarde"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(folder.parent_path(), root / "backups");
  EXPECT_TRUE(fs::exists(folder / "molavestra.db"));

  r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(port_open());

  r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], false);

  r = ctl({"diagnostic_complet", "--texte"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  [OK]     Process frankenphp : process=absent / port=muet\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [ECHEC]  Serveur en ecoute sur 127.0.0.1:5051 : AUCUNE REPONSE\n"), std::string::npos);
}

TEST_F(Ctl, BackupsCopiedOffTheMachineListedAndRestored) {
  install_database();
  const fs::path usb = tmp.path() / "cle usb";
  fs::create_directories(usb);

  // The second destination: shown, refused when relative, set, refused inside the data root.
  CtlRun r = ctl({"copie_externe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"copie_externe\":null}\n");
  r = ctl({"copie_externe", "sauvegardes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("chemin absolu"), std::string::npos) << r.err;
  r = ctl({"copie_externe", (root / "ailleurs").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hors du dossier de donnees"), std::string::npos) << r.err;
  r = ctl({"copie_externe", usb.string(), "--texte"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Copie externe : " + usb.string() + "\n");

  // A backup goes off the machine after the local one is made and said.
  r = ctl({"sauvegarde"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(r.err, "[backup] copie externe creee : " + (usb / folder.filename()).string() + "\n");
  EXPECT_TRUE(fs::exists(usb / folder.filename() / "molavestra.db"));

  r = ctl({"etat_sauvegardes"});
  ASSERT_EQ(r.status, 0) << r.err;
  json state = r.value();
  EXPECT_EQ(state["base"]["etat"], "saine");
  ASSERT_EQ(state["locales"]["sauvegardes"].size(), 1u);
  EXPECT_EQ(state["locales"]["sauvegardes"][0]["nom"], folder.filename().string());
  EXPECT_EQ(state["locales"]["sauvegardes"][0]["saine"], true);
  EXPECT_EQ(state["externes"]["derniere_saine"], folder.filename().string());
  EXPECT_EQ(state["avertissements"], json::array());
  r = ctl({"etat_sauvegardes", "--texte"});
  EXPECT_NE(r.out.find("Sauvegardes locales : " + (root / "backups").string()), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Verification locale 1/1 : " + folder.filename().string()), std::string::npos) << r.err;

  // An unplugged destination: the backup is made all the same, one line says the rest.
  fs::rename(usb, tmp.path() / "debranchee");
  r = ctl({"sauvegarde"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("[backup] copie externe impossible : " + usb.string())) << r.err;
  state = ctl({"etat_sauvegardes"}).value();
  EXPECT_NE(state["avertissements"].dump().find("Copie externe inaccessible"), std::string::npos);
  EXPECT_NE(state["avertissements"].dump().find("Derniere copie externe impossible"), std::string::npos);
  r = ctl({"copie_externe", "--aucune"});
  EXPECT_EQ(r.out, "{\"copie_externe\":null}\n");

  // The restore of a running installation: checked, server stopped, base set aside, server back.
  r = ctl({"initialiser"});
  ASSERT_EQ(r.value()["frankenphp_actif"], true) << r.err;
  { std::ofstream(root / "data" / "molavestra.db", std::ios::app) << "changed since the backup"; }
  r = ctl({"restaurer", folder.filename().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Sauvegarde verifiee : saine.\nServeur arrete.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Serveur redemarre.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.value()["serveur_relance"], true) << r.out;
  EXPECT_TRUE(eventually(port_open)) << "the server is back";
  EXPECT_EQ(read_all(root / "data" / "molavestra.db"), read_all(folder / "molavestra.db"));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(root / "data")) {
    if (entry.path().filename().string().starts_with("avant-restauration-")) {
      ++aside;
      EXPECT_NE(read_all(entry.path() / "molavestra.db").find("changed since the backup"), std::string::npos);
    }
  }
  EXPECT_EQ(aside, 1);

  r = ctl({"restaurer", "../data"});
  EXPECT_EQ(r.status, 1);
  r = ctl({"restaurer", "2020-01-01_00-00-00"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Sauvegarde inconnue : 2020-01-01_00-00-00\n");
  EXPECT_TRUE(port_open()) << "a refused restore leaves the server alone";

  // A settings file that cannot be read is said, never guessed.
  { std::ofstream(root / "sauvegardes.conf") << "copie_externe=/x\ncopie=y\n"; }
  r = ctl({"copie_externe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ligne 2 : cle inconnue \"copie\""), std::string::npos) << r.err;
  r = ctl({"etat_sauvegardes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.value()["avertissements"].dump().find("Reglages des sauvegardes illisibles"), std::string::npos);
}

TEST_F(Ctl, ProcessWithTheServerNameThatNeverListensIsAZombie) {
  install_database();
  Background zombie({"bash", "-c", "exec -a frankenphp sleep 60"}, tmp.path());
  ASSERT_GT(zombie.pid, 0);
  // Wait until the listing sees it under the program's name.
  ASSERT_TRUE(eventually([&] { return diagnostic()["verifications"][10]["valeur"] != "process=absent / port=muet"; }));
  const json report = diagnostic();
  const auto& l14 = report["verifications"][9];
  const auto& l15 = report["verifications"][10];
  EXPECT_EQ(l14["valeur"], "AUCUNE REPONSE");
  EXPECT_EQ(l15["libelle"], "Process frankenphp");
  EXPECT_EQ(l15["valeur"], "EN COURS MAIS NE REPOND PAS");
  EXPECT_EQ(l15["ok"], false);
  EXPECT_EQ(l15["detail"],
            "Un process frankenphp tourne mais n'a pas bind le port. Ancien process zombie : redemarrer "
            "l'application devrait le tuer.");
  EXPECT_EQ(report["erreurs"], json::array({kZombieError}));
  EXPECT_EQ(report["serveur_actif"], false);
}

TEST_F(Ctl, PortAnsweredByAnotherProgramIsNeverTakenForTheServer) {
  // Any account may listen on the port before the server: what answers there is not
  // the practice application, and no command says otherwise.
  install_database();
  fs::create_directories(tmp.path() / "www");
  Background other({"php", "-S", "127.0.0.1:5051", "-t", (tmp.path() / "www").string()}, tmp.path());
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(eventually(port_open));
  const std::string occupied = "Le port 5051 est occupe par un autre programme (php, pid " + std::to_string(other.pid) +
                               ") : ce n'est pas le serveur de MolavestraViza, l'application ne lui est pas confiee. "
                               "Fermez ce programme, ou faites-le fermer par l'administrateur du poste, puis cliquez "
                               "sur 'Redemarrer le serveur'.";

  const json report = diagnostic();
  EXPECT_EQ(report["verifications"][9]["valeur"], "OCCUPE PAR UN AUTRE PROGRAMME");
  EXPECT_EQ(report["verifications"][9]["ok"], false);
  EXPECT_EQ(report["verifications"][10]["valeur"], "process=absent / port=occupe");
  EXPECT_EQ(report["verifications"][10]["ok"], false);
  EXPECT_EQ(report["erreurs"], json::array({occupied}));
  EXPECT_EQ(report["serveur_actif"], false);

  CtlRun r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  // initialiser fails at once, without a wait and without starting a server that
  // could not listen.
  r = ctl({"initialiser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  EXPECT_EQ(r.err, "[frankenphp] demarrage echoue : " + occupied + "\n");
  EXPECT_TRUE(server_pids().empty());

  // Stopping or restarting is no success while it holds the port.
  for (const char* command : {"arreter_serveur", "redemarrer_serveur"}) {
    SCOPED_TRACE(command);
    r = ctl({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, occupied + "\n");
  }
  EXPECT_TRUE(port_open()) << "the other program is left alone";

  kill(other.pid, SIGKILL);
  waitpid(other.pid, nullptr, 0);
  other.pid = -1;
  ASSERT_TRUE(eventually([] { return !port_open(); }));
  r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Ctl, FifoOrLinkInThePlaceOfTheServerLogHoldsNoCommand) {
  // Any account of the practice may plant these in the shared logs folder. A FIFO
  // would block the start that empties the log and the report that reads it, for ever.
  install_database();
  const fs::path log = root / "logs" / "frankenphp.log";
  fs::create_directories(log.parent_path());
  ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);

  CtlRun r = ctl({"initialiser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], true) << "the server starts with its output discarded";
  EXPECT_EQ(r.err, "");
  json report = diagnostic();
  EXPECT_EQ(report["serveur_actif"], true);
  EXPECT_EQ(report["log_dernieres_lignes"], json::array());
  EXPECT_EQ(fs::status(log).type(), fs::file_type::fifo);

  // A link to another file: that file's lines never show as the server's.
  fs::remove(log);
  const fs::path other = tmp.path() / "someone-elses.txt";
  std::ofstream(other) << "ligne privee\n";
  fs::create_symlink(other, log);
  report = diagnostic();
  EXPECT_EQ(report["log_dernieres_lignes"], json::array());
  EXPECT_EQ(report["log_path"], log.string());
  EXPECT_EQ(read_all(other), "ligne privee\n");
}

TEST_F(Ctl, InstallationProblemsSeenThroughTheRealLayout) {
  // No bin folder anywhere: the override names a folder without the server.
  json report = ctl({"diagnostic_complet"}, {{"MOLAVESTRA_BIN_DIR", tmp.path().string()}}).value();
  ASSERT_EQ(report["verifications"].size(), 6u);
  EXPECT_EQ(report["verifications"][0]["valeur"], "INTROUVABLE");
  EXPECT_EQ(report["erreurs"][0],
            "Le repertoire bin/ contenant FrankenPHP est introuvable. L'installation est incomplete ou corrompue.");
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "logs"));

  // A copied installation without php.ini, and a file where the logs folder belongs.
  const fs::path install = tmp.path() / "install";
  fs::create_directories(install);
  fs::copy(kDemo / "bin", install / "bin", fs::copy_options::recursive);
  fs::create_directories(install / "htdocs");
  std::ofstream(install / "htdocs" / "login.php") << "<?php";
  fs::remove(install / "bin" / "php.ini");
  fs::remove_all(root / "logs");
  std::ofstream(root / "logs") << "not a folder";
  install_database();
  report = ctl({"diagnostic_complet"}, {{"MOLAVESTRA_BIN_DIR", (install / "bin").string()}}).value();
  ASSERT_EQ(report["verifications"].size(), 11u);
  EXPECT_EQ(report["verifications"][3]["ok"], false);
  EXPECT_EQ(report["verifications"][8]["ok"], false);
  EXPECT_EQ(report["erreurs"], json::array({"php.ini introuvable : " + (install / "bin" / "php.ini").string(),
                                            "Impossible d'ecrire dans le dossier de logs " + (root / "logs").string() +
                                                ". FrankenPHP ne pourra pas demarrer."}));
  EXPECT_EQ(report["log_dernieres_lignes"], json::array());
}

TEST_F(Ctl, StartFailuresWithoutAnInstallation) {
  const EnvChanges no_bin{{"MOLAVESTRA_BIN_DIR", tmp.path().string()}};
  CtlRun r = ctl({"initialiser"}, no_bin);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  EXPECT_EQ(r.err, "[frankenphp] demarrage echoue : frankenphp introuvable. Re-installer MolavestraViza.\n");

  r = ctl({"redemarrer_serveur"}, no_bin);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "frankenphp introuvable. Re-installer MolavestraViza.\n");

  r = ctl({"sauvegarde"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Base absente : aucune sauvegarde effectuee.\n");
}

TEST_F(Ctl, SauvegardeSaysWhatIsWrongWithTheBase) {
  const fs::path database = root / "data" / "molavestra.db";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {"damaged base: the copy is kept, and a script is told",
       [&] {
         std::fstream file(database, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(4096);  // the second page: a table's first page
         const std::string garbage(4096, '\xa5');
         file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       },
       1, "Base endommagee : "},
      {"a pipe in the place of the -wal file holds nothing up",
       [&] { ASSERT_EQ(mkfifo((database.string() + "-wal").c_str(), 0600), 0); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    install_database();
    c.arrange();
    const CtlRun r = ctl({"sauvegarde"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    const fs::path folder = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(folder.parent_path(), root / "backups");
    EXPECT_TRUE(fs::is_regular_file(folder / "molavestra.db"));
  }
}

TEST_F(Ctl, NamesHelpAndUsage) {
  const CtlRun version = ctl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "molavestra-ctl 0.1.0\n");
  EXPECT_EQ(version.err, "");

  const CtlRun help = ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  // One line per command of the table, then the options, every help in one column.
  std::set<std::size_t> help_columns;
  const auto expect_line = [&](std::string_view name, std::string_view text) {
    const std::size_t start = help.out.find("\n  " + std::string(name) + "  ");
    ASSERT_NE(start, std::string::npos) << name;
    const std::size_t end = help.out.find('\n', start + 1);
    const std::string line = help.out.substr(start + 1, end - start - 1);
    const std::size_t column = line.find_first_not_of(' ', 2 + name.size());
    EXPECT_EQ(line.substr(column), text);
    help_columns.insert(column);
  };
  for (const CommandRow& row : command_table()) expect_line(row.name, row.help);
  expect_line("--version", "version de molavestra-ctl");
  expect_line("--texte", "resultat lisible par une personne au lieu du JSON");
  EXPECT_EQ(help_columns.size(), 1u) << "aligned";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"Initialiser"}, 2}, {{"initialiser "}, 2}, {{"Sauvegarde"}, 2}, {{}, 2}, {{"diagnostic_complet", "x"}, 2},
      {{"--inconnu"}, 2},
  };
  for (const auto& c : cases) {
    const CtlRun r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("diagnostic_complet"), std::string::npos) << "the list goes to standard error";
  }
  EXPECT_FALSE(port_open()) << "a declined name started something";
}

TEST_F(Ctl, OuvrirDossierLogsHandsTheFolderToTheDesktopHandler) {
  // This machine has no desktop: a stand-in xdg-open records its arguments.
  const fs::path bin = tmp.path() / "handler";
  const fs::path record = tmp.path() / "argv.txt";
  test::write_recording_opener(bin, record);
  const fs::path data = tmp.path() / "Program Data; $(touch pwned)";
  const CtlRun r = ctl({"ouvrir_dossier_logs"},
                       {{"PROGRAMDATA", data.string()}, {"PATH", bin.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  const fs::path logs = data / "MolavestraViza" / "logs";
  EXPECT_TRUE(fs::is_directory(logs));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(read_all(record), "1\n" + logs.string() + "\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

TEST_F(Ctl, OuvrirDossierLogsGivesTheOpenerNoneOfCtlsFiles) {
  // Run as a script runs it: under flock, which leaves the lock file open in ctl, and
  // with ctl's output read as its JSON answer. The stand-in opener writes on its
  // standard output and error and records the descriptors it inherited.
  const fs::path bin = tmp.path() / "handler";
  fs::create_directories(bin);
  fs::copy_file(MV_FD_RECORDER, bin / "xdg-open");
  const fs::path record = tmp.path() / "record";
  const int lock = ::open((tmp.path() / "port.lock").c_str(), O_RDWR | O_CREAT, 0644);  // inherited
  ASSERT_GE(lock, 0);
  const CtlRun r = ctl({"ouvrir_dossier_logs"},
                       {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"MV_FD_RECORD", record.string()}});
  ::close(lock);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << "the stand-in opener did not run";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the opener has ended by now

  const std::string text = read_all(record);
  EXPECT_EQ(text, "0 /dev/null\n1 /dev/null\n2 /dev/null\narg " + (root / "logs").string() + "\n");
  EXPECT_EQ(read_all(tmp.path() / "ctl.out"), "null\n") << "ctl's output is its answer alone";
  EXPECT_EQ(read_all(tmp.path() / "ctl.err"), "");
}

// The same dispatcher in-process, as the window program uses it: the async commands
// answer once each, from a worker thread, even when several run at once.
TEST_F(Ctl, AsyncCommandsReplyOnceFromAWorkerThread) {
  test::FakeLayoutEnvironment layout_env;
  layout_env.real_file_system = true;
  layout_env.set("PROGRAMDATA", (tmp.path() / "ProgramData").string());
  layout_env.set("MOLAVESTRA_BIN_DIR", tmp.path().string());  // no server to start
  const InstallLayout layout(layout_env);
  std::vector<std::string> lines;
  std::mutex mutex;
  const ServerSupervisor supervisor(layout, system_process_control(), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  struct Reply {
    std::string name;
    CommandAnswer answer;
    std::thread::id thread;
  };
  std::vector<Reply> replies;
  {
    TaskRuntime runtime(4, 1);
    CommandDispatcher dispatcher(CommandServices{supervisor, runtime});
    for (const char* name : {"diagnostic_complet", "rafraichir_etat", "diagnostic_complet", "initialiser",
                             "arreter_serveur", "redemarrer_serveur"}) {
      EXPECT_TRUE(dispatcher.dispatch_command(name, [&, name](CommandAnswer a) {
        std::lock_guard lock(mutex);
        replies.push_back({name, std::move(a), std::this_thread::get_id()});
      }));
    }
    runtime.join();
  }
  ASSERT_EQ(replies.size(), 6u);
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(r.thread, std::this_thread::get_id());
    if (r.name == "redemarrer_serveur") {
      EXPECT_EQ(r.answer, CommandAnswer(std::unexpected("frankenphp introuvable. Re-installer MolavestraViza.")));
    } else if (r.name == "arreter_serveur") {
      EXPECT_EQ(r.answer, CommandAnswer("null"));
    } else {
      ASSERT_TRUE(r.answer.has_value());
      const auto value = json::parse(*r.answer);
      EXPECT_EQ(value["port"], 5051);
      if (r.name == "initialiser") {
        EXPECT_EQ(value["frankenphp_actif"], false);
      }
    }
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[frankenphp] demarrage echoue : frankenphp introuvable. Re-installer MolavestraViza."});
}

}  // namespace
}  // namespace molavestra

namespace molavestra {
namespace {

std::string grouped_fingerprint(const Fingerprint& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 2 == 0) text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

TEST_F(Ctl, PosteJoinsAMainPcShowsItAndLeaves) {
  CtlRun r = ctl({"poste"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"poste\":false}\n");

  test::CaddyServer main_pc;
  const std::string address = "https://127.0.0.2:" + std::to_string(main_pc.port()) + "/";
  const std::string fingerprint = grouped_fingerprint(main_pc.fingerprint());
  // Typed as read aloud: lower case, with colons.
  std::string typed = fingerprint;
  for (char& c : typed) c = c == ' ' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r = ctl({"poste", "rejoindre", address, typed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["poste"], true);
  EXPECT_EQ(r.value()["adresse"], address);
  EXPECT_EQ(r.value()["empreinte"], fingerprint);
  EXPECT_EQ(r.value()["pc_principal_pret"], true) << r.out;
  EXPECT_EQ(read_all(root / "poste-racine.pem"), main_pc.root_pem());
  EXPECT_NE(read_all(root / "poste.conf").find("empreinte=" + fingerprint), std::string::npos);

  // The splash page's state is the main PC's; nothing starts here.
  r = ctl({"initialiser"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], true);
  EXPECT_EQ(r.value()["url_locale"], address);
  EXPECT_FALSE(port_open());
  EXPECT_FALSE(fs::exists(root / "data" / "molavestra.db"));
  for (const char* command : {"redemarrer_serveur", "arreter_serveur", "sauvegarde"}) {
    r = ctl({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "Ce PC est un poste de travail : le serveur et la base sont sur le PC principal.\n") << command;
  }
  r = ctl({"diagnostic_complet", "--texte"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Certificat du cabinet"), std::string::npos) << r.out;

  main_pc.stop();
  r = ctl({"poste", "--texte"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Etat : PC principal injoignable : 127.0.0.2 (port "), std::string::npos) << r.out;
  r = ctl({"diagnostic_complet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.value()["serveur_actif"], false);
  ASSERT_EQ(r.value()["erreurs"].size(), 1u);
  EXPECT_TRUE(r.value()["erreurs"][0].get<std::string>().starts_with("PC principal injoignable"));

  r = ctl({"poste", "quitter"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"poste\":false}\n");
  EXPECT_FALSE(fs::exists(root / "poste.conf"));
  EXPECT_FALSE(fs::exists(root / "poste-racine.pem"));
}

TEST_F(Ctl, PosteRefusals) {
  const std::string good = "https://pcprincipal:5443/";
  const std::string fingerprint(64, 'a');
  struct Case {
    Texts args;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {{"poste", "rejoindre"}, "Adresse et empreinte attendues.\nUsage : molavestra-ctl poste"},
      {{"poste", "rejoindre", good}, "Adresse et empreinte attendues."},
      {{"poste", "rejoindre", "http://pcprincipal:5443/", fingerprint}, "Adresse du PC principal invalide : "},
      {{"poste", "rejoindre", good, fingerprint.substr(1)},
       "Empreinte invalide : 64 chiffres hexadecimaux attendus, 63"},
      {{"poste", "rejoindre", good, fingerprint.substr(1) + "g"}, "Empreinte invalide : "},
      {{"poste", "quitter", "maintenant"}, "Argument inattendu : maintenant\nUsage : molavestra-ctl poste"},
      {{"poste", "partir"}, "Argument inattendu : partir\n"},
  };
  for (const Case& c : cases) {
    CtlRun r = ctl(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.error_start)) << r.err;
    EXPECT_FALSE(fs::exists(root / "poste.conf")) << c.args.back();
  }

  // The main PC is never a workstation as well.
  test::write_file(root / "reseau.conf", "actif=oui\n");
  CtlRun r = ctl({"poste", "rejoindre", good, fingerprint});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Ce PC est le PC principal du cabinet")) << r.err;
  EXPECT_FALSE(fs::exists(root / "poste.conf"));

  // A settings file that cannot be read: the PC still starts no server of its own.
  fs::remove(root / "reseau.conf");
  test::write_file(root / "poste.conf", "adresse=pas une adresse\n");
  r = ctl({"poste"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("poste.conf"), std::string::npos) << r.err;
  r = ctl({"initialiser"});
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  EXPECT_FALSE(port_open());
}

// The fingerprint read aloud and typed in groups without quotes: sixteen words.
TEST_F(Ctl, PosteTakesTheFingerprintInGroups) {
  // An address where nothing answers, on this PC: no name to ask the network for.
  Texts args = {"poste", "rejoindre", "https://127.0.0.3:5443"};
  for (int group = 0; group < 16; ++group) args.push_back("ab12");
  CtlRun r = ctl(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_all(root / "poste.conf").find("empreinte=AB12 AB12 AB12"), std::string::npos);
  EXPECT_EQ(r.value()["pc_principal_pret"], false);
}

}  // namespace
}  // namespace molavestra
