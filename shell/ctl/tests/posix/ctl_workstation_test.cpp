// molavestra-ctl on a PC that joins a main PC of the practice: a real Caddy with its own
// root certificate on 127.0.0.2 stands for the main PC (POSIX only: Debian's Caddy).

#include "caddy_server.h"
#include "ctl_fixture.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fixture and its helpers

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
  EXPECT_EQ(read_file(root / "poste-racine.pem"), main_pc.root_pem());
  EXPECT_NE(read_file(root / "poste.conf").find("empreinte=" + fingerprint), std::string::npos);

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
  EXPECT_NE(read_file(root / "poste.conf").find("empreinte=AB12 AB12 AB12"), std::string::npos);
  EXPECT_EQ(r.value()["pc_principal_pret"], false);
}

}  // namespace
}  // namespace molavestra
