// molavestra-ctl.exe as support staff run it on Windows: a real process, the real
// install layout from PROGRAMDATA and the program's own folder, the frankenphp.exe
// stand-in serving 127.0.0.1:5051. The program is copied into a temporary installation
// with a Toolhelp32 tasklist beside it (Wine's own lists nothing); taskkill is the
// system's, except where a refusing one is put beside it too.
#include "console_text.h"
#include "platform/process_control.h"
#include "platform/win32/win32_process_control.h"
#include "temp_dir.h"
#include "test_programs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <winsock2.h>

#include <nlohmann/json.hpp>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;
using test::eventually;
using test::write_file;

// Image name the tests copy into bin, look up with test::process_ids and kill by; the zombie case
// also starts a copy under this name from another folder.
const std::wstring kServer = L"frankenphp.exe";
// The one entry expected in the report's "erreurs" when a process of the server's name runs but
// nothing answers on 5051.
const char* const kZombieError =
    "frankenphp.exe zombie detecte : un ancien process bloque le port 5051. Cliquez sur 'Redemarrer le serveur' ou "
    "relancez l'application.";

// Converts the path to UTF-8 through its wide form so it compares with the strings in ctl's JSON
// and text output.
std::string text(const fs::path& path) { return test::utf8_from_wide(path.wstring()); }

// Outcome of one ctl run. status starts at 999 so a run that never launched matches none of the
// exit codes the tests expect (0, 1, 2).
struct CtlRun {
  unsigned long status = 999;
  std::string out, err;
  // Parsing with exceptions off turns output that is not JSON into a discarded value. The field
  // checks on it then fail instead of throwing out of the test.
  json value() const { return json::parse(out, nullptr, false); }
};

// Removes every carriage return, so Windows line ends compare with "\n" strings: "null\r\n"
// becomes "null\n".
std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

bool port_open() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(5051);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const bool open = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::closesocket(s);
  return open;
}

class CtlWin32 : public ::testing::Test {
 protected:
  // Runs once per suite; Winsock must be started before port_open can create sockets.
  static void SetUpTestSuite() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(test::beside_this_program(L"molavestra-ctl.exe"), install / "molavestra-ctl.exe");
    fs::copy_file(test::fake_tasklist(), install / "tasklist.exe");
    fs::copy_file(test::server_stand_in(), bin / kServer);
    write_file(bin / "Caddyfile", "# serves\n");
    // These files are one-byte placeholders. The tests check their presence by deleting some of
    // them and reading the report's lines.
    for (const char* f : {"php.ini", "libwatcher-c.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"}) {
      write_file(bin / f, "x");
    }
    write_file(install / "htdocs" / "login.php", "<?php");
    ::SetEnvironmentVariableW(L"PROGRAMDATA", (tmp.path() / "pd").c_str());
    ::SetEnvironmentVariableW(L"MOLAVESTRA_BIN_DIR", nullptr);
    // Holding the port lock, any server still around is stale (left by an earlier run).
    ASSERT_TRUE(processes->kill_all("frankenphp.exe"));
    // Every test starts with 5051 free; results such as "port=muet" or a single running server
    // depend on it.
    ASSERT_FALSE(port_open()) << "port 5051 is already in use";
  }

  // Kills both image names start_copy uses; failures are ignored because often nothing of that
  // name is left.
  void TearDown() override {
    (void)processes->kill_all("frankenphp.exe");
    (void)processes->kill_all("mv-listener.exe");
  }

  // Runs the copied ctl with `args`. A launch failure gives status 999 with the launch error in
  // err; otherwise exit code and both outputs, carriage returns removed.
  CtlRun ctl(const std::vector<std::string>& args) {
    auto ran = win32::run_tool(install / "molavestra-ctl.exe", args);
    if (!ran) return {999, "", ran.error()};
    return {ran->exit_code, without_cr(ran->output), without_cr(ran->errors)};
  }

  // Returns the parsed JSON report; a non-zero exit is recorded as a test failure but the value is
  // still returned.
  json diagnostic() {
    const CtlRun r = ctl({"diagnostic_complet"});
    EXPECT_EQ(r.status, 0u) << r.err;
    return r.value();
  }

  // Creates root/data/molavestra.db with one table and one row, giving the database checks and
  // sauvegarde a real SQLite base. sqlite3_open takes a UTF-8 file name, hence `text`.
  void install_database() {
    fs::create_directories(root / "data");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(text(root / "data" / "molavestra.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE patient(nom TEXT); INSERT INTO patient VALUES ('Durand');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  // A copy of the stand-in started under `name`, from a folder of its own.
  void start_copy(const std::wstring& name, const char* caddyfile) {
    // Each call takes the next folder (copy-1, copy-2, …), so copies never share a folder or
    // Caddyfile. The tests pass "quiet\n" for a copy that must stay silent on 5051 and "#
    // serves\n" for one that must listen.
    const fs::path folder = tmp.path() / ("copy-" + std::to_string(++copies));
    fs::create_directories(folder);
    fs::copy_file(test::server_stand_in(), folder / name);
    write_file(folder / "Caddyfile", caddyfile);
    SpawnRequest request;
    request.program = folder / name;
    // "Caddyfile" is relative and is resolved against working_dir, the copy's own folder.
    request.arguments = {"run", "-c", "Caddyfile"};
    request.working_dir = folder;
    ASSERT_TRUE(processes->spawn_detached(request));
    // Waits until exactly one process of that image is listed; a leftover of the same name would
    // make this fail.
    ASSERT_TRUE(eventually([&] { return test::process_ids(name).size() == 1; }));
  }

  // Declared first because install, bin and root are initialised from it, and members initialise
  // in declaration order.
  test::TempDir tmp;
  fs::path install = tmp.path() / "install";
  fs::path bin = install / "bin";
  // The data root ctl derives from the PROGRAMDATA set in SetUp.
  fs::path root = tmp.path() / "pd" / "MolavestraViza";
  int copies = 0;
  // The test's own process control uses the fake tasklist with the system taskkill. SetUp's
  // cleanup and start_copy depend on it.
  std::unique_ptr<ProcessControl> processes =
      win32::make_process_control({test::fake_tasklist(), test::system_taskkill()});
};

// Keys in document order; ordered_json keeps the parsed order, so the check on rafraichir_etat
// also checks ctl's key order.
Texts keys_of(const json& j) {
  Texts k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

TEST_F(CtlWin32, ServerLifecycleThroughTheCommands) {
  // Nothing runs: stopping succeeds (taskkill's 128), the state says so, the report agrees.
  CtlRun r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "null\n");

  r = ctl({"rafraichir_etat"});
  ASSERT_EQ(r.status, 0u) << r.err;
  json etat = r.value();
  // The state has exactly these five keys, in this order.
  EXPECT_EQ(keys_of(etat), (Texts{"frankenphp_actif", "hostname", "ip_locale", "port", "url_locale"}));
  EXPECT_EQ(etat["frankenphp_actif"], false);
  EXPECT_EQ(etat["port"], 5051);
  EXPECT_EQ(etat["url_locale"], "http://127.0.0.1:5051/");

  install_database();
  json report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), 15u);
  EXPECT_EQ(report["verifications"][14]["libelle"], "Process frankenphp.exe");
  EXPECT_EQ(report["verifications"][14]["valeur"], "process=absent / port=muet");
  EXPECT_EQ(report["verifications"][13]["valeur"], "AUCUNE REPONSE");
  EXPECT_EQ(report["erreurs"], json::array());

  // initialiser starts the stand-in and waits for it.
  r = ctl({"initialiser"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.value()["frankenphp_actif"], true) << r.out << r.err;
  EXPECT_TRUE(port_open());
  // Kept so the second initialiser can be shown to leave this same process running.
  const auto running = test::process_ids(kServer);
  EXPECT_EQ(running.size(), 1u);

  // A server that answers is used as it is: nothing is stopped or started.
  r = ctl({"initialiser"});
  EXPECT_EQ(r.value()["frankenphp_actif"], true);
  EXPECT_EQ(test::process_ids(kServer), running);

  // Complete, healthy installation with its server running: the 15 lines, all good.
  report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), 15u);
  for (const auto& line : report["verifications"]) {
    EXPECT_EQ(line["ok"], true) << line.dump();
    EXPECT_TRUE(line["detail"].is_null()) << line.dump();
  }
  EXPECT_EQ(report["verifications"][0]["valeur"], text(bin));
  EXPECT_EQ(report["verifications"][2]["valeur"], text(bin / "libwatcher-c.dll"));
  EXPECT_EQ(report["verifications"][14]["valeur"], "process=actif / port=ecoute");
  EXPECT_EQ(report["erreurs"], json::array());
  EXPECT_EQ(report["avertissements"], json::array());
  EXPECT_EQ(report["serveur_actif"], true);
  EXPECT_EQ(report["log_path"], text(root / "logs" / "frankenphp.log"));
  EXPECT_NE(report["log_dernieres_lignes"].dump().find("listening on 127.0.0.1:5051"), std::string::npos)
      << report["log_dernieres_lignes"].dump();

  // A backup of the working database while the server runs.
  r = ctl({"sauvegarde"});
  ASSERT_EQ(r.status, 0u) << r.err;
  // The first output line is the backup folder in UTF-8; it has to sit directly under
  // root/backups.
  const fs::path folder = test::wide_from_utf8(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(folder.parent_path(), root / "backups");
  EXPECT_TRUE(fs::exists(folder / "molavestra.db"));

  r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(port_open());
  EXPECT_EQ(test::process_ids(kServer).size(), 1u);
  // Different ids show the restart replaced the server rather than keeping the old one.
  EXPECT_NE(test::process_ids(kServer), running) << "a new server";

  r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(test::process_ids(kServer).empty());
  r = ctl({"rafraichir_etat"});
  EXPECT_EQ(r.value()["frankenphp_actif"], false);

  r = ctl({"diagnostic_complet", "--texte"});
  EXPECT_EQ(r.status, 0u);
  // Text lines are "  [OK]     " or "  [ECHEC]  " (same width), then libelle, " : ", valeur.
  EXPECT_NE(r.out.find("  [OK]     Process frankenphp.exe : process=absent / port=muet\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [ECHEC]  Serveur en ecoute sur 127.0.0.1:5051 : AUCUNE REPONSE\n"), std::string::npos);
  EXPECT_NE(r.out.find("  [OK]     libwatcher-c.dll : " + text(bin / "libwatcher-c.dll") + "\n"), std::string::npos);
}

TEST_F(CtlWin32, ZombieServerAndAPortAnsweredByAnotherProgram) {
  install_database();
  // Runs under the server's name from another folder without binding 5051, so the process is there
  // but the port is silent.
  start_copy(kServer, "quiet\n");
  json report = diagnostic();
  const auto& l15 = report["verifications"][14];
  EXPECT_EQ(report["verifications"][13]["valeur"], "AUCUNE REPONSE");
  EXPECT_EQ(l15["valeur"], "EN COURS MAIS NE REPOND PAS");
  EXPECT_EQ(l15["ok"], false);
  EXPECT_EQ(l15["detail"],
            "Un process frankenphp.exe tourne mais n'a pas bind le port. Ancien process zombie : redemarrer "
            "l'application devrait le tuer.");
  EXPECT_EQ(report["erreurs"], json::array({kZombieError}));
  EXPECT_EQ(report["serveur_actif"], false);

  // The restart kills it and brings the installed server up.
  CtlRun r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 0u) << r.err;
  // After the restart, the process line reports this installation's server as listening.
  EXPECT_EQ(diagnostic()["verifications"][14]["valeur"], "process=actif / port=ecoute");
  // Stopped so that 5051 is free for each occupant below.
  ASSERT_EQ(ctl({"arreter_serveur"}).status, 0u);

  // Another program on the port, then the server's own name from another folder:
  // neither is this installation's server.
  const struct {
    const wchar_t* image;
    const char* line15;
  } occupants[] = {{L"mv-listener.exe", "process=absent / port=occupe"},
                   {kServer.c_str(), "process=actif / port=occupe"}};
  for (const auto& o : occupants) {
    SCOPED_TRACE(o.line15);
    start_copy(o.image, "# serves\n");
    // Waits for the occupant to listen before asking for the report.
    ASSERT_TRUE(eventually(port_open));
    report = diagnostic();
    EXPECT_EQ(report["verifications"][13]["valeur"], "OCCUPE PAR UN AUTRE PROGRAMME");
    EXPECT_EQ(report["verifications"][14]["valeur"], o.line15);
    EXPECT_EQ(report["verifications"][14]["ok"], false);
    // Exactly one error. Only its beginning is checked because the owner named in parentheses
    // depends on the system.
    ASSERT_EQ(report["erreurs"].size(), 1u);
    // Windows names the process; Wine names none (then: another account's).
    EXPECT_TRUE(report["erreurs"][0].get<std::string>().starts_with("Le port 5051 est occupe par un autre programme ("))
        << report["erreurs"].dump();
    EXPECT_EQ(report["serveur_actif"], false);
    EXPECT_EQ(ctl({"rafraichir_etat"}).value()["frankenphp_actif"], false);
    // Each occupant is killed and the port waited free, so the next one can bind and the test ends
    // with 5051 closed.
    ASSERT_TRUE(processes->kill_all(test::utf8_from_wide(o.image)));
    ASSERT_TRUE(eventually([] { return !port_open(); }));
  }
}

TEST_F(CtlWin32, MissingBundleFilesInTheReport) {
  install_database();
  fs::remove(bin / "libwatcher-c.dll");
  fs::remove(bin / "VCRUNTIME140_1.dll");
  const json report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), 15u);
  EXPECT_EQ(report["verifications"][2]["ok"], false);
  EXPECT_EQ(report["verifications"][6]["libelle"], "Runtime VC++ (VCRUNTIME140_1.dll) bundle");
  EXPECT_EQ(report["verifications"][6]["ok"], false);
  EXPECT_EQ(report["erreurs"], json::array({"libwatcher-c.dll manquante : antivirus probablement responsable. "
                                            "FrankenPHP ne peut pas demarrer sans cette DLL."}));
  EXPECT_EQ(report["avertissements"],
            json::array({"VCRUNTIME140_1.dll absente de bin/ : risque d'incompatibilite si la machine n'a pas le VC++ "
                         "Redistributable a jour."}));
}

TEST_F(CtlWin32, StartFailuresWithoutAnInstallation) {
  // Without bin, initialiser still exits 0 and says it failed on stderr, while redemarrer_serveur
  // exits 1.
  fs::remove_all(bin);
  CtlRun r = ctl({"initialiser"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.value()["frankenphp_actif"], false);
  EXPECT_EQ(r.err, "[frankenphp] demarrage echoue : frankenphp.exe introuvable. Re-installer MolavestraViza.\n");

  r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "frankenphp.exe introuvable. Re-installer MolavestraViza.\n");

  // No database was installed here, so sauvegarde refuses.
  r = ctl({"sauvegarde"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.err, "Base absente : aucune sauvegarde effectuee.\n");

  const json report = diagnostic();
  // Without a bin folder the report stops after 6 lines.
  EXPECT_EQ(report["verifications"].size(), 6u);
  EXPECT_EQ(report["verifications"][0]["valeur"], "INTROUVABLE");
  EXPECT_EQ(report["erreurs"][0],
            "Le repertoire bin/ contenant FrankenPHP est introuvable. L'installation est incomplete ou corrompue.");
}

TEST_F(CtlWin32, StopRefusedByTaskkill) {
  // taskkill beside the program is the one that runs; this one refuses.
  fs::copy_file(test::fake_taskkill(), install / "taskkill.exe");
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_EXIT", L"1");
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_ERRORS", L"ERREUR : Acces refuse.\r\n");
  // The refusal gives exit 1 with taskkill's own error text, carriage returns removed.
  CtlRun r = ctl({"arreter_serveur"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERREUR : Acces refuse.\n");
  r = ctl({"redemarrer_serveur"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.err, "ERREUR : Acces refuse.\n");
  // redemarrer_serveur stops first; after a refused stop it starts nothing.
  EXPECT_TRUE(test::process_ids(kServer).empty()) << "no start after a refused stop";
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_EXIT", nullptr);
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_ERRORS", nullptr);
}

TEST_F(CtlWin32, HelpAndUnknownNames) {
  CtlRun r = ctl({"--version"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, "molavestra-ctl 0.1.0\n");
  r = ctl({"--help"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(r.out.starts_with("Usage : molavestra-ctl <commande> [argument] [--texte]\n")) << r.out;
  EXPECT_NE(r.out.find("  sauvegarde "), std::string::npos);
  // Names are matched exactly: wrong case, a trailing space or no name at all each give exit 2 and
  // the usage on stderr.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"Initialiser"},
                                               std::vector<std::string>{"initialiser "}, std::vector<std::string>{}}) {
    r = ctl(args);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage : molavestra-ctl"), std::string::npos);
    // The "Commande inconnue" line comes first only when a name was given.
    if (!args.empty()) {
      EXPECT_TRUE(r.err.starts_with("Commande inconnue : " + args[0] + "\n")) << r.err;
    }
  }
}

}  // namespace
}  // namespace molavestra
