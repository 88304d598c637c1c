/*
 * Tests `build_report`, `report_to_text` and the JSON form against a real temporary installation.
 * The checks run against real files, while the port, the process and the clock are answered from
 * fields of `Installation`. Lines are checked by position, so each test pins the count and order
 * of checks: 11 without DLL checks, 15 with them, 9 without an install root and 6 without bin.
 * Other tests cover unwritable folders, every combination of port and process state, a port held
 * by another program, the order of callback calls, the JSON round trip and the text layout.
 */
#include "diagnostic/rapport.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using Texts = std::vector<std::string>;

// The error for a missing bin folder, which is then the only error, because every check that
// depends on bin is skipped.
const char* const kBinMissingError =
    "Le repertoire bin/ contenant FrankenPHP est introuvable. L'installation est incomplete ou corrompue.";
// The zombie error for server program "frankenphp" on port 5051, the values `sources()` sets.
const char* const kZombieError =
    "frankenphp zombie detecte : un ancien process bloque le port 5051. Cliquez sur 'Redemarrer le serveur' ou "
    "relancez l'application.";
const char* const kLoginWarning = "login.php absent du dossier htdocs : l'app risque d'afficher une 404.";
const char* const kDbWarning =
    "La base de donnees n'existe pas encore. Elle sera creee au premier demarrage reussi du serveur.";

// A complete installation (install/bin, install/htdocs) and a program-data root with
// its database, all real folders in a temporary directory.
struct Installation {
  TempDir tmp;
  fs::path install = tmp / "install";
  fs::path bin = install / "bin";
  fs::path root = tmp / "ProgramData" / "MolavestraViza";
  // Read by the port and process callbacks when they are called, so a test may change these after
  // construction but before `build_report`.
  bool ecoute = true;
  bool actif = true;
  std::optional<std::string> occupant;

  Installation() {
    for (const char* f : {"frankenphp", "Caddyfile", "php.ini"}) write_file(bin / f, "x");
    write_file(install / "htdocs" / "login.php", "<?php");
    write_file(root / "data" / "molavestra.db", "");
  }

  // The lambdas capture `this`, so the `Installation` must outlive the returned sources and must
  // not be copied or moved while they are in use.
  DiagnosticSources sources() {
    DiagnosticSources s;
    s.server_program = "frankenphp";
    s.server_host = "127.0.0.1";
    s.server_port = 5051;
    s.local_url = "http://127.0.0.1:5051/";
    // Answers only while the server program exists in bin. Removing the install tree therefore
    // makes bin missing.
    s.bin_dir = [this]() -> std::optional<fs::path> {
      if (fs::exists(bin / "frankenphp")) return bin;
      return std::nullopt;
    };
    // The install root is bin's parent, which is where htdocs was written.
    s.install_root = [](const fs::path& b) -> std::optional<fs::path> { return b.parent_path(); };
    s.data_dir = [this] { return root / "data"; };
    s.database_path = [this] { return root / "data" / "molavestra.db"; };
    s.logs_dir = [this] { return root / "logs"; };
    s.server_log_path = [this] { return root / "logs" / "frankenphp.log"; };
    s.probe_port = [this] { return PortAnswer{ecoute, occupant}; };
    s.process_running = [this] { return actif; };
    s.timestamp = [] { return std::string("2025-03-07 14:05:09"); };
    return s;
  }
};

// The labels in report order, used to check the count and order of lines at once.
Texts libelles(const RapportDiagnostic& r) {
  Texts t;
  for (const auto& v : r.verifications) t.push_back(v.libelle);
  return t;
}

TEST(Rapport, HealthyInstallationHasElevenGoodLines) {
  Installation inst;
  const auto r = build_report(inst.sources());
  EXPECT_EQ(libelles(r),
            (Texts{"Repertoire bin/", "frankenphp", "Caddyfile", "php.ini", "Repertoire htdocs/", "htdocs/login.php",
                   "Dossier de donnees writable (ProgramData)", "Base SQLite (molavestra.db)", "Dossier logs writable",
                   "Serveur en ecoute sur 127.0.0.1:5051", "Process frankenphp"}));
  for (const auto& v : r.verifications) {
    SCOPED_TRACE(v.libelle);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.detail, std::nullopt);
  }
  // The bin line shows the path as given, while presence lines show it through `utf8_from_path`.
  // For these ASCII paths the two agree.
  EXPECT_EQ(r.verifications[0].valeur, inst.bin.string());
  EXPECT_EQ(r.verifications[1].valeur, utf8_from_path(inst.bin / "frankenphp"));
  EXPECT_EQ(r.verifications[4].valeur, (inst.install / "htdocs").string());
  EXPECT_EQ(r.verifications[6].valeur, (inst.root / "data").string());
  EXPECT_EQ(r.verifications[9].valeur, "OK");
  EXPECT_EQ(r.verifications[10].valeur, "process=actif / port=ecoute");
  EXPECT_EQ(r.erreurs, Texts{});
  EXPECT_EQ(r.avertissements, Texts{});
  EXPECT_TRUE(r.serveur_actif);
  EXPECT_EQ(r.port, 5051);
  EXPECT_EQ(r.url_locale, "http://127.0.0.1:5051/");
  EXPECT_EQ(r.log_path, utf8_from_path(inst.root / "logs" / "frankenphp.log"));
  EXPECT_EQ(r.horodatage, "2025-03-07 14:05:09");
  // The probes left their folders and nothing else.
  EXPECT_TRUE(fs::is_directory(inst.root / "logs"));
  // The logs folder exists only because the probe created it, and it is empty because the probe
  // removed its file.
  EXPECT_TRUE(fs::is_empty(inst.root / "logs"));
}

// Removing both trees leaves six lines. With the process and port both down, the process line
// agrees with the port and passes, so the only error is the bin error. The only warning is for the
// database, because the probe recreates the data folder but not the file.
TEST(Rapport, NoBinFolderGivesSixLinesAndCreatesTheWritableFolders) {
  Installation inst;
  fs::remove_all(inst.install);
  fs::remove_all(inst.tmp / "ProgramData");
  inst.ecoute = inst.actif = false;
  const auto r = build_report(inst.sources());
  EXPECT_EQ(libelles(r),
            (Texts{"Repertoire bin/", "Dossier de donnees writable (ProgramData)", "Base SQLite (molavestra.db)",
                   "Dossier logs writable", "Serveur en ecoute sur 127.0.0.1:5051", "Process frankenphp"}));
  const auto& bin = r.verifications[0];
  EXPECT_FALSE(bin.ok);
  EXPECT_EQ(bin.valeur, "INTROUVABLE");
  EXPECT_EQ(bin.detail, "FrankenPHP ne peut pas etre demarre. Reinstallez l'application.");
  EXPECT_EQ(r.erreurs, Texts{kBinMissingError});
  EXPECT_EQ(r.avertissements, Texts{kDbWarning});
  EXPECT_EQ(r.verifications[2].detail, "Fichier ou dossier introuvable");
  EXPECT_TRUE(fs::is_directory(inst.root / "data"));
  EXPECT_TRUE(fs::is_directory(inst.root / "logs"));
}

// With each file removed, the report still has 11 lines. Every line before `bad_line` passes and
// that line fails with the presence detail. Only a check made with an error flag adds an error, so
// login.php adds a warning instead.
TEST(Rapport, MissingInstallationFiles) {
  struct Case {
    const char* remove;       // below the install root
    std::size_t bad_line;     // the first line that is not ok
    const char* error_label;  // the line whose "introuvable" error is expected, if any
    bool login_warning;
  } cases[] = {
      {"bin/php.ini", 3, "php.ini", false},
      {"bin/Caddyfile", 2, "Caddyfile", false},
      {"htdocs/login.php", 5, nullptr, true},
      // The missing folder also makes its login page missing.
      {"htdocs", 4, "Repertoire htdocs/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    Installation inst;
    // The path as the report builds it: one element at a time, with the system's separator.
    const auto removed = inst.install / fs::path(c.remove).make_preferred();
    fs::remove_all(removed);
    const auto r = build_report(inst.sources());
    // Missing files never drop lines. Only a missing bin or a missing install root changes the
    // count.
    ASSERT_EQ(r.verifications.size(), 11u);
    Texts erreurs;
    // The expected error repeats the label and then the removed path as UTF-8.
    if (c.error_label) erreurs.push_back(std::string(c.error_label) + " introuvable : " + utf8_from_path(removed));
    EXPECT_EQ(r.erreurs, erreurs);
    EXPECT_EQ(r.avertissements, c.login_warning ? Texts{kLoginWarning} : Texts{});
    for (std::size_t n = 0; n < c.bad_line; ++n) EXPECT_TRUE(r.verifications[n].ok) << n;
    EXPECT_FALSE(r.verifications[c.bad_line].ok);
    EXPECT_EQ(r.verifications[c.bad_line].detail, "Fichier ou dossier introuvable");
    EXPECT_EQ(r.verifications[c.bad_line].valeur, utf8_from_path(removed));
  }
}

// Where the server is a Windows program: its watcher DLL and the VC++ runtime too.
TEST(Rapport, ServerDllChecksMakeFifteenLinesOrSixWithoutBin) {
  const char* const runtime_detail =
      "DLL VC++ Redistributable absente du bundle. PHP pourrait charger une vieille version depuis System32 et "
      "generer un warning d'incompatibilite (14.x vs 14.44+).";
  const struct {
    const char* remove;  // from the bin folder, or nothing
    std::size_t bad_line;
    Texts erreurs;
    Texts avertissements;
    const char* detail;
  } cases[] = {
      {nullptr, 0, {}, {}, nullptr},
      {"libwatcher-c.dll",
       2,
       {"libwatcher-c.dll manquante : antivirus probablement responsable. FrankenPHP ne peut pas demarrer sans cette "
        "DLL."},
       {},
       "Probablement supprimee par l'antivirus (faux positif Avast frequent). Excluez le dossier d'installation dans "
       "l'antivirus puis reinstallez."},
      {"VCRUNTIME140.dll",
       5,
       {},
       {"VCRUNTIME140.dll absente de bin/ : risque d'incompatibilite si la machine n'a pas le VC++ Redistributable a "
        "jour."},
       runtime_detail},
      {"VCRUNTIME140_1.dll",
       6,
       {},
       {"VCRUNTIME140_1.dll absente de bin/ : risque d'incompatibilite si la machine n'a pas le VC++ "
        "Redistributable a jour."},
       runtime_detail},
      {"MSVCP140.dll",
       7,
       {},
       {"MSVCP140.dll absente de bin/ : risque d'incompatibilite si la machine n'a pas le VC++ Redistributable a "
        "jour."},
       runtime_detail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove ? c.remove : "complete");
    Installation inst;
    for (const char* f : {"libwatcher-c.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"}) {
      // Writes all four DLLs except the one this case removes.
      if (c.remove == nullptr || std::string(f) != c.remove) write_file(inst.bin / f, "x");
    }
    auto s = inst.sources();
    s.check_server_dlls = true;
    const auto r = build_report(s);
    EXPECT_EQ(libelles(r),
              (Texts{"Repertoire bin/", "frankenphp", "libwatcher-c.dll", "Caddyfile", "php.ini",
                     "Runtime VC++ (VCRUNTIME140.dll) bundle", "Runtime VC++ (VCRUNTIME140_1.dll) bundle",
                     "Runtime VC++ (MSVCP140.dll) bundle", "Repertoire htdocs/", "htdocs/login.php",
                     "Dossier de donnees writable (ProgramData)", "Base SQLite (molavestra.db)",
                     "Dossier logs writable", "Serveur en ecoute sur 127.0.0.1:5051", "Process frankenphp"}));
    EXPECT_EQ(r.erreurs, c.erreurs);
    EXPECT_EQ(r.avertissements, c.avertissements);
    for (std::size_t n = 0; n < r.verifications.size(); ++n) {
      const auto& line = r.verifications[n];
      EXPECT_EQ(line.ok, c.remove == nullptr || n != c.bad_line) << n;
      if (c.remove != nullptr && n == c.bad_line) {
        EXPECT_EQ(line.valeur, utf8_from_path(inst.bin / c.remove));
        EXPECT_EQ(line.detail, c.detail);
      }
    }
  }

  // Without bin, the DLL checks are skipped along with the rest of the installation block, so the
  // count stays at 6.
  Installation none;
  fs::remove_all(none.install);
  auto s = none.sources();
  s.check_server_dlls = true;
  EXPECT_EQ(build_report(s).verifications.size(), 6u);
}

// With no install root, both htdocs lines go, so the data line moves from index 6 to index 4.
TEST(Rapport, BinFolderWithoutParentSkipsTheHtdocsLines) {
  Installation inst;
  auto s = inst.sources();
  s.install_root = [](const fs::path&) { return std::optional<fs::path>(); };
  const auto r = build_report(s);
  EXPECT_EQ(r.verifications.size(), 9u);
  EXPECT_EQ(r.verifications[4].libelle, "Dossier de donnees writable (ProgramData)");
}

// A file where the logs folder should be makes the real probe fail. The error is then the only
// one, and the log tail is empty because the log path lies under a file. The injected probe
// afterwards refuses only the data folder, so the logs line passes and the data error is the only
// one.
TEST(Rapport, UnwritableFolders) {
  Installation inst;
  // A file where the logs folder should be: the real probe cannot create anything in it.
  fs::create_directories(inst.root);
  write_file(inst.root / "logs", "a file");
  auto s = inst.sources();
  auto r = build_report(s);
  const auto logs = (inst.root / "logs").string();
  const auto& line = r.verifications[8];
  EXPECT_EQ(line.libelle, "Dossier logs writable");
  EXPECT_FALSE(line.ok);
  EXPECT_EQ(line.valeur, logs);
  EXPECT_EQ(line.detail, "FrankenPHP crashera au demarrage s'il ne peut pas ecrire ici.");
  EXPECT_EQ(r.erreurs,
            Texts{"Impossible d'ecrire dans le dossier de logs " + logs + ". FrankenPHP ne pourra pas demarrer."});
  EXPECT_EQ(r.log_dernieres_lignes, Texts{});

  // The data folder refused by an injected probe (root writes everywhere it can).
  s.write_probe = [&](const fs::path& d) { return d != inst.root / "data"; };
  r = build_report(s);
  const auto data = (inst.root / "data").string();
  EXPECT_FALSE(r.verifications[6].ok);
  EXPECT_EQ(r.verifications[6].detail,
            "Impossible d'ecrire dans ce dossier. Ce compte doit etre membre du groupe molavestra (Utilisateurs "
            "sous Windows) : demandez a la personne qui s'occupe de ce PC de l'y ajouter.");
  EXPECT_EQ(r.erreurs,
            Texts{"Impossible d'ecrire dans " + data + " : la base de donnees ne pourra pas etre sauvegardee."});
}

// Covers each combination of process and port with no occupant. Absent and silent passes because
// the two agree. Absent but listening fails with no error. Running but silent is the zombie, the
// only case with an error. `serveur_actif` always follows the port.
TEST(Rapport, ServerStateRules) {
  struct Case {
    bool actif, ecoute;
    const char* line14;
    const char* line15;
    bool ok15;
    std::optional<std::string> detail15;
    Texts erreurs;
  } cases[] = {
      {true, true, "OK", "process=actif / port=ecoute", true, std::nullopt, {}},
      {false, false, "AUCUNE REPONSE", "process=absent / port=muet", true, std::nullopt, {}},
      {false, true, "OK", "process=absent / port=ecoute", false, std::nullopt, {}},
      {true,
       false,
       "AUCUNE REPONSE",
       "EN COURS MAIS NE REPOND PAS",
       false,
       "Un process frankenphp tourne mais n'a pas bind le port. Ancien process zombie : redemarrer "
       "l'application devrait le tuer.",
       {kZombieError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line15);
    Installation inst;
    inst.actif = c.actif;
    inst.ecoute = c.ecoute;
    const auto r = build_report(inst.sources());
    const auto& l14 = r.verifications[9];
    const auto& l15 = r.verifications[10];
    EXPECT_EQ(l14.valeur, c.line14);
    EXPECT_EQ(l14.ok, c.ecoute);
    EXPECT_EQ(l14.detail,
              c.ecoute ? std::nullopt
                       : std::optional<std::string>("FrankenPHP n'est pas joignable. Causes probables ci-dessus."));
    EXPECT_EQ(l15.libelle, "Process frankenphp");
    EXPECT_EQ(l15.valeur, c.line15);
    EXPECT_EQ(l15.ok, c.ok15);
    EXPECT_EQ(l15.detail, c.detail15);
    EXPECT_EQ(r.erreurs, c.erreurs);
    EXPECT_EQ(r.serveur_actif, c.ecoute);
  }
}

// With an occupant, in all four combinations, both server lines fail, the process line has no
// detail, and the occupant text is the only error.
TEST(Rapport, AnotherProgramOnThePortIsNamedAndNeverTheServer) {
  // Whatever the probe says of the connection and the listing says of the process,
  // an occupant is the cause: no zombie, no "ecoute", its own error line.
  const std::string occupant = "Le port 5051 est occupe par un autre programme (python3, pid 42) : ...";
  struct Case {
    bool actif, ecoute;
    const char* line15;
  } cases[] = {
      {false, false, "process=absent / port=occupe"},
      {true, false, "process=actif / port=occupe"},
      {false, true, "process=absent / port=occupe"},
      {true, true, "process=actif / port=occupe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line15);
    Installation inst;
    inst.actif = c.actif;
    inst.ecoute = c.ecoute;
    inst.occupant = occupant;
    const auto r = build_report(inst.sources());
    ASSERT_EQ(r.verifications.size(), 11u);
    const auto& l14 = r.verifications[9];
    const auto& l15 = r.verifications[10];
    EXPECT_EQ(l14.libelle, "Serveur en ecoute sur 127.0.0.1:5051");
    EXPECT_FALSE(l14.ok);
    EXPECT_EQ(l14.valeur, "OCCUPE PAR UN AUTRE PROGRAMME");
    EXPECT_EQ(l14.detail,
              "Ce programme n'est pas le serveur de MolavestraViza : l'application ne lui est pas confiee.");
    EXPECT_EQ(l15.valeur, c.line15);
    EXPECT_FALSE(l15.ok);
    EXPECT_EQ(l15.detail, std::nullopt);
    EXPECT_EQ(r.erreurs, Texts{occupant});
    EXPECT_FALSE(r.serveur_actif);
  }
}

TEST(Rapport, AsksEachFactOnceInCheckOrder) {
  Installation inst;
  auto s = inst.sources();
  std::vector<std::string> calls;
  // Wraps a copy of each callback in a lambda that records its name before forwarding the
  // arguments. The record goes to `calls`, which must outlive `build_report`.
  const auto wrap = [&](auto f, const char* name) {
    return [f, name, &calls](auto&&... a) {
      calls.emplace_back(name);
      return f(a...);
    };
  };
  s.bin_dir = wrap(s.bin_dir, "bin");
  s.data_dir = wrap(s.data_dir, "data");
  s.database_path = wrap(s.database_path, "db");
  s.logs_dir = wrap(s.logs_dir, "logs");
  s.probe_port = wrap(s.probe_port, "port");
  s.process_running = wrap(s.process_running, "process");
  build_report(s);
  // Each wrapped callback is called exactly once, in check order. `install_root`,
  // `server_log_path` and `timestamp` are not wrapped, so they are not counted.
  EXPECT_EQ(calls, (Texts{"bin", "data", "db", "logs", "port", "process"}));
}

TEST(Rapport, JsonFormAndLogTail) {
  Installation inst;
  inst.ecoute = false;
  inst.actif = false;
  write_file(inst.root / "logs" / "frankenphp.log", "debut\r\n{\"level\":\"info\"}\r\n");
  auto s = inst.sources();
  // Clearing the clock makes `build_report` use `local_timestamp`. Its form is matched by pattern,
  // not by value.
  s.timestamp = {};
  const auto r = build_report(s);
  // The JSON is compact, with no newline and no ": ". Its keys and each line's keys come in a
  // fixed order, and a missing detail is JSON null.
  const std::string text = report_to_json(r);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  const auto j = nlohmann::ordered_json::parse(text);
  Texts keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Texts{"horodatage", "serveur_actif", "port", "url_locale", "verifications", "log_path",
                         "log_dernieres_lignes", "erreurs", "avertissements"}));
  EXPECT_TRUE(std::regex_match(j["horodatage"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(j["serveur_actif"], false);
  EXPECT_TRUE(j["port"].is_number_unsigned());
  EXPECT_EQ(j["log_dernieres_lignes"], nlohmann::json::array({"debut", "{\"level\":\"info\"}"}));
  EXPECT_EQ(j["erreurs"], nlohmann::json::array());
  EXPECT_EQ(j["avertissements"], nlohmann::json::array());
  Texts line_keys;
  for (const auto& [k, v] : j["verifications"][9].items()) line_keys.push_back(k);
  EXPECT_EQ(line_keys, (Texts{"libelle", "ok", "valeur", "detail"}));
  EXPECT_TRUE(j["verifications"][0]["detail"].is_null());
  EXPECT_EQ(j["verifications"][9]["detail"], "FrankenPHP n'est pas joignable. Causes probables ci-dessus.");

  // Read back (molavestra-ctl prints the text form from the command's JSON).
  const auto back = report_from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->verifications, r.verifications);
  EXPECT_EQ(back->log_dernieres_lignes, r.log_dernieres_lignes);
  EXPECT_EQ(back->horodatage, r.horodatage);
  EXPECT_EQ(back->log_path, r.log_path);
  EXPECT_EQ(report_from_json(R"({"horodatage":1})"), std::nullopt);
  EXPECT_EQ(report_from_json("not json"), std::nullopt);
}

TEST(Rapport, PathsThatAreNotUtf8StillGiveValidJson) {
  RapportDiagnostic r;
  // The invalid byte comes out replaced in the JSON, so the text still parses.
  r.log_path = "/tmp/bad\xff/frankenphp.log";
  r.verifications.push_back({"Dossier logs writable", false, "/tmp/bad\xff", "x"});
  const auto j = nlohmann::json::parse(report_to_json(r));
  EXPECT_EQ(j["log_path"], "/tmp/bad\xef\xbf\xbd/frankenphp.log");
}

TEST(Rapport, TextFormForAPerson) {
  Installation inst;
  inst.actif = true;
  inst.ecoute = false;
  fs::remove(inst.bin / "php.ini");
  write_file(inst.root / "logs" / "frankenphp.log", "derniere ligne\n");
  // php.ini is missing and the server process is running without a listening port, so the text
  // holds a failed line with its detail, the php.ini error, the zombie error, the log line and
  // "Serveur actif : non".
  const auto text = report_to_text(build_report(inst.sources()));
  for (const std::string& expected :
       {"[OK]     Repertoire bin/ : " + inst.bin.string(), "[ECHEC]  php.ini : " + (inst.bin / "php.ini").string(),
        std::string("           Fichier ou dossier introuvable"),
        "  - php.ini introuvable : " + (inst.bin / "php.ini").string(), std::string("  - ") + kZombieError,
        std::string("  | derniere ligne"), std::string("Serveur actif : non")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
  }

  // A log that cannot be read (here: none) is said in plain words.
  fs::remove(inst.root / "logs" / "frankenphp.log");
  const auto without_log = report_to_text(build_report(inst.sources()));
  EXPECT_NE(without_log.find("\n  (vide ou illisible)\n"), std::string::npos) << without_log;

  // Each block under its own title, errors first, and an empty block said so.
  struct Case {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::string blocks;
  } cases[] = {
      {{"e1", "e2"}, {"w1"}, "\nErreurs :\n  - e1\n  - e2\nAvertissements :\n  - w1\n\n"},
      {{}, {"w1"}, "\nErreurs :\n  aucune\nAvertissements :\n  - w1\n\n"},
      {{"e1"}, {}, "\nErreurs :\n  - e1\nAvertissements :\n  aucun\n\n"},
  };
  // An otherwise empty report still prints both blocks, errors before warnings, and an empty block
  // shows "aucune" or "aucun".
  for (const Case& c : cases) {
    RapportDiagnostic r;
    r.erreurs = c.errors;
    r.avertissements = c.warnings;
    const auto blocks = report_to_text(r);
    EXPECT_NE(blocks.find(c.blocks), std::string::npos) << blocks;
  }
}

}  // namespace
}  // namespace molavestra
