// molavestra-ctl on a POSIX system, what only it sets up: the demo installation's
// backups and database, FIFOs, links and modes in the data root, the desktop's opener,
// and the dispatcher in-process as the window program uses it.

#include "commands/dispatcher.h"
#include "ctl_fixture.h"
#include "fake_layout_environment.h"
#include "platform/process_control.h"
#include "recording_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fixture and its helpers

const fs::path kDemo = MV_DEMO_INSTALL;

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
  EXPECT_EQ(read_file(root / "data" / "molavestra.db"), read_file(folder / "molavestra.db"));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(root / "data")) {
    if (entry.path().filename().string().starts_with("avant-restauration-")) {
      ++aside;
      EXPECT_NE(read_file(entry.path() / "molavestra.db").find("changed since the backup"), std::string::npos);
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
  EXPECT_EQ(read_file(other), "ligne privee\n");
}

TEST_F(Ctl, InstallationProblemsSeenThroughTheRealLayout) {
  // (No bin folder at all: StartFailuresWithoutAnInstallation, on every system.)
  // A copied installation without php.ini, and a file where the logs folder belongs.
  const fs::path install = tmp.path() / "install";
  fs::create_directories(install);
  fs::copy(kDemo / "bin", install / "bin", fs::copy_options::recursive);
  fs::create_directories(install / "htdocs");
  std::ofstream(install / "htdocs" / "login.php") << "<?php";
  fs::remove(install / "bin" / "php.ini");
  fs::create_directories(root);
  std::ofstream(root / "logs") << "not a folder";
  install_database();
  const json report = ctl({"diagnostic_complet"}, {{"MOLAVESTRA_BIN_DIR", (install / "bin").string()}}).value();
  ASSERT_EQ(report["verifications"].size(), 11u);
  EXPECT_EQ(report["verifications"][3]["ok"], false);
  EXPECT_EQ(report["verifications"][8]["ok"], false);
  EXPECT_EQ(report["erreurs"], json::array({"php.ini introuvable : " + (install / "bin" / "php.ini").string(),
                                            "Impossible d'ecrire dans le dossier de logs " + (root / "logs").string() +
                                                ". FrankenPHP ne pourra pas demarrer."}));
  EXPECT_EQ(report["log_dernieres_lignes"], json::array());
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
  EXPECT_EQ(read_file(record), "1\n" + logs.string() + "\n");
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

  const std::string text = read_file(record);
  EXPECT_EQ(text, "0 /dev/null\n1 /dev/null\n2 /dev/null\narg " + (root / "logs").string() + "\n");
  EXPECT_EQ(read_file(tmp.path() / "ctl.out"), "null\n") << "ctl's output is its answer alone";
  EXPECT_EQ(read_file(tmp.path() / "ctl.err"), "");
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
