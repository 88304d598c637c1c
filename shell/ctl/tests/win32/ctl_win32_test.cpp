// molavestra-ctl.exe on Windows, what only Windows has: the bundle's DLL lines of the
// report, a taskkill that refuses, and the server told apart by its path.
#include "console_text.h"
#include "ctl_fixture.h"
#include "test_programs.h"

#include <windows.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fixture and its helpers

std::string text(const fs::path& path) { return test::utf8_from_wide(path.wstring()); }

TEST_F(Ctl, MissingBundleFilesInTheReport) {
  install_database();
  json report = diagnostic();
  ASSERT_EQ(report["verifications"].size(), 15u);
  EXPECT_EQ(report["verifications"][2]["valeur"], text(machine.bin() / "libwatcher-c.dll"));
  EXPECT_NE(ctl({"diagnostic_complet", "--texte"})
                .out.find("  [OK]     libwatcher-c.dll : " + text(machine.bin() / "libwatcher-c.dll") + "\n"),
            std::string::npos);

  fs::remove(machine.bin() / "libwatcher-c.dll");
  fs::remove(machine.bin() / "VCRUNTIME140_1.dll");
  report = diagnostic();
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

TEST_F(Ctl, StopRefusedByTaskkill) {
  // taskkill beside the program is the one that runs; this one refuses.
  fs::copy_file(test::fake_taskkill(), machine.bin().parent_path() / "taskkill.exe");
  const test::EnvChanges refusing{{"MV_FAKE_TASKKILL_EXIT", "1"},
                                  {"MV_FAKE_TASKKILL_ERRORS", "ERREUR : Acces refuse.\r\n"}};
  CtlRun r = ctl({"arreter_serveur"}, refusing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERREUR : Acces refuse.\n");
  r = ctl({"redemarrer_serveur"}, refusing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERREUR : Acces refuse.\n");
  EXPECT_TRUE(machine.servers().empty()) << "no start after a refused stop";
  fs::remove(machine.bin().parent_path() / "taskkill.exe");  // the fixture's stops go through
}

TEST_F(Ctl, TheServersNameFromAnotherFolderIsNotOurs) {
  // The server's own program from outside the bin folder holds the port: it is not
  // this installation's server.
  install_database();
  machine.start_server_elsewhere();
  ASSERT_TRUE(eventually(port_open));
  const json report = diagnostic();
  EXPECT_EQ(report["verifications"][13]["valeur"], "OCCUPE PAR UN AUTRE PROGRAMME");
  EXPECT_EQ(report["verifications"][14]["valeur"], "process=actif / port=occupe");
  EXPECT_EQ(report["verifications"][14]["ok"], false);
  ASSERT_EQ(report["erreurs"].size(), 1u);
  // Windows names the process; Wine names none (then: another account's).
  EXPECT_TRUE(report["erreurs"][0].get<std::string>().starts_with("Le port 5051 est occupe par un autre programme ("))
      << report["erreurs"].dump();
  EXPECT_EQ(report["serveur_actif"], false);
  EXPECT_EQ(ctl({"rafraichir_etat"}).value()["frankenphp_actif"], false);
}

}  // namespace
}  // namespace molavestra
