// The settings of the main PC and of a workstation: what a person may type, what the
// files may hold, and the rule that a PC is one or the other.
#include "network/network_settings.h"

#include "fake_layout_environment.h"
#include "platform/server_program.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// 64 hex digits in mixed case; kGrouped holds the same digits upper-cased in 16 groups of 4, the
// form every parse is expected to store.
constexpr const char* kHex = "0123456789abcdef0123456789ABCDEF00112233445566778899aabbccddeeff";
constexpr const char* kGrouped = "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0011 2233 4455 6677 8899 AABB CCDD EEFF";

// Each test of this fixture gets a temporary folder. SetUp points PROGRAMDATA into it and puts a
// program path and a server-program script under install, with the real file system in use.
class NetworkSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(tmp_ / "install" / "bin" / kServerProgramName, "#!/bin/sh\n");
    env_.real_file_system = true;
    env_.program = tmp_ / "install" / "molavestra-viza";
    env_.set("PROGRAMDATA", utf8_from_path(tmp_ / "pd"));
  }

  // Path of one settings file in the program-data root, used to check for a file or plant one
  // beside what the code writes.
  fs::path root_file(std::string_view name) const { return layout_.program_data_root() / path_from_utf8(name); }

  // Every entry name of the root, files and folders alike, so a leftover temporary file would show
  // up.
  std::set<std::string> root_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(layout_.program_data_root())) {
      names.insert(utf8_from_path(entry.path().filename()));
    }
    return names;
  }

  // A valid workstation choice. The address is known to parse, so the result is dereferenced
  // unchecked, and the fingerprint is set to the stored grouped form.
  static WorkstationSettings joined() {
    auto settings = parse_main_pc_address("https://accueil.local:5443/");
    settings->fingerprint = kGrouped;
    return *settings;
  }

  test::TempDir tmp_;
  test::FakeLayoutEnvironment env_;
  // Declared after tmp_ and env_, so both exist when layout_ is built from env_.
  InstallLayout layout_{env_};
};

TEST(NetworkInput, PortsAndListenAddresses) {
  struct Case {
    const char* given;
    std::optional<std::string> read;  // none: refused
  };
  // Accepted: 1 through 65535 in plain digits. Refused: 0, 65536 and 999999 out of range, a sign,
  // a leading space, trailing letters, the empty string and an exponent.
  const Case ports[] = {{"5443", "5443"}, {"1", "1"},  {"65535", "65535"}, {"0", {}}, {"65536", {}},  {"-1", {}},
                        {"+80", {}},      {" 80", {}}, {"80a", {}},        {"", {}},  {"999999", {}}, {"1e3", {}}};
  for (const auto& c : ports) {
    SCOPED_TRACE(c.given);
    auto port = parse_network_port(c.given);
    ASSERT_EQ(port.has_value(), c.read.has_value());
    if (port) EXPECT_EQ(std::to_string(*port), *c.read);
    else EXPECT_TRUE(port.error().starts_with("Port invalide : ")) << port.error();
  }
  const Case addresses[] = {{"192.168.1.20", "192.168.1.20"},
                            {"127.0.0.2", "127.0.0.2"},
                            {"10.0.0.255", "10.0.0.255"},
                            {"0.0.0.0", {}},
                            {"255.255.255.255", {}},
                            {"224.0.0.251", {}},
                            {"192.168.1", {}},
                            {"192.168.1.2.3", {}},
                            {"192.168.01.2", {}},
                            {"192.168.1.256", {}},
                            {"192.168.1.", {}},
                            {"accueil.local", {}},
                            {"::1", {}},
                            {"", {}},
                            {"1.2.3.4 ", {}}};
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.given);
    auto address = parse_listen_address(c.given);
    ASSERT_EQ(address.has_value(), c.read.has_value());
    if (address) EXPECT_EQ(*address, *c.read);
    else EXPECT_TRUE(address.error().starts_with("Adresse IPv4 invalide : ")) << address.error();
  }
}

TEST(NetworkInput, MainPcAddressesAsTypedOnAWorkstation) {
  struct Case {
    const char* given;
    std::optional<std::string> address;  // none: refused
  };
  const Case cases[] = {
      {"https://accueil.local:5443/", "https://accueil.local:5443/"},
      {"https://ACCUEIL.local:6000", "https://accueil.local:6000/"},
      {"HTTPS://cabinet-dupont/", "https://cabinet-dupont:5443/"},
      {"https://192.168.1.20:5443/", "https://192.168.1.20:5443/"},
      {"http://accueil.local:5443/", {}},
      {"accueil.local:5443", {}},
      {"https://accueil.local:0/", {}},
      {"https://accueil.local:/", {}},
      {"https://accueil.local:5443/patients", {}},
      {"https://accueil.local:5443/?a=1", {}},
      {"https://admin@accueil.local/", {}},
      {"https://[::1]:5443/", {}},
      {"https://-accueil.local/", {}},
      {"https://accueil..local/", {}},
      {"https://accueil local/", {}},
      {"https://", {}},
      {"https://accueil.local:5443//", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto parsed = parse_main_pc_address(c.given);
    ASSERT_EQ(parsed.has_value(), c.address.has_value());
    if (parsed) EXPECT_EQ(parsed->address(), *c.address);
    else EXPECT_TRUE(parsed.error().starts_with("Adresse du PC principal invalide : ")) << parsed.error();
  }
}

TEST(NetworkInput, FingerprintsAreReadAsTypedAndStoredGrouped) {
  // Builds the colon form "01:23:45" and so on from kHex: a colon before every pair but the first,
  // 32 pairs in all.
  const std::string colons = [] {
    std::string text;
    for (std::size_t i = 0; i < 64; i += 2) text += std::string(i ? ":" : "") + std::string(kHex).substr(i, 2);
    return text;
  }();
  // The plain, grouped, colon-separated and space-led forms all parse to kGrouped.
  for (const std::string& given : {std::string(kHex), std::string(kGrouped), colons, "  " + std::string(kGrouped)}) {
    SCOPED_TRACE(given);
    auto parsed = parse_fingerprint(given);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, kGrouped);
  }
  // Refused: 63 or 65 digits, a non-hex letter, the empty string, a dash separator, and a tab in
  // place of one digit.
  for (const std::string& given : {std::string(kHex).substr(1), std::string(kHex) + "0", std::string(kHex) + "g",
                                   std::string(""), std::string("0123-4567"), std::string(kHex).replace(10, 1, "\t")}) {
    SCOPED_TRACE(given);
    auto parsed = parse_fingerprint(given);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("Empreinte invalide : 64 chiffres hexadecimaux attendus")) << parsed.error();
  }
}

TEST(NetworkFiles, MainPcSettingsTextIsParsedOrRefusedWithItsLine) {
  struct Case {
    std::string text;
    bool active;
    int port;
    std::optional<std::string> address;
    std::string error;  // refused: part of the message
  };
  const Case cases[] = {
      {"", false, 5443, {}, ""},
      {"# rien\nactif=oui\n", true, 5443, {}, ""},
      {"actif = oui\r\nport= 6000 \nadresse=192.168.1.20\n", true, 6000, "192.168.1.20", ""},
      {"actif=oui\nadresse=192.168.1.20\nadresse=\nactif=non\n", false, 5443, {}, ""},
      {"actif=peut-etre\n", false, 0, {}, "ligne 1 : \"oui\" ou \"non\" attendu pour actif"},
      {"actif=oui\nport=70000\n", false, 0, {}, "ligne 2 : Port invalide : \"70000\""},
      {"\nadresse=accueil.local\n", false, 0, {}, "ligne 2 : Adresse IPv4 invalide"},
      {"actif=oui\n\n\nprot=5443\n", false, 0, {}, "ligne 4 : cle inconnue \"prot\""},
      {"actif oui\n", false, 0, {}, "ligne 1 : \"cle=valeur\" attendu"},
      {"actif=oui\xff\n", false, 0, {}, "texte UTF-8 invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_main_pc_settings(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->active, c.active);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->address, c.address);
    // Round trip: the written text of a parsed value parses again and is written out the same.
    auto again = parse_main_pc_settings(main_pc_settings_text(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(main_pc_settings_text(*again), main_pc_settings_text(*parsed)) << "written as read";
  }
}

TEST(NetworkFiles, WorkstationSettingsTextIsParsedOrRefusedWithItsLine) {
  struct Case {
    std::string text;
    std::string address;  // parsed: the address
    std::string error;    // refused: part of the message
  };
  // The same fingerprint line in every case, in grouped form.
  const std::string print = std::string("empreinte=") + kGrouped + "\n";
  // Keys may come in any order and the fingerprint in any case; both keys are required, and port
  // is an unknown key here because the port travels inside the address.
  const Case cases[] = {
      {"adresse=https://accueil.local:5443/\n" + print, "https://accueil.local:5443/", ""},
      {"# poste\nempreinte=" + std::string(kHex) + "\nadresse=https://Accueil:6000\n", "https://accueil:6000/", ""},
      {print, "", "cle \"adresse\" manquante"},
      {"adresse=https://accueil.local:5443/\n", "", "cle \"empreinte\" manquante"},
      {"adresse=accueil\n" + print, "", "ligne 1 : Adresse du PC principal invalide"},
      {"adresse=https://accueil/\nempreinte=ABCD\n", "", "ligne 2 : Empreinte invalide"},
      {"adresse=https://accueil/\n" + print + "port=5443\n", "", "ligne 3 : cle inconnue \"port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_workstation_settings(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->address(), c.address);
    EXPECT_EQ(parsed->fingerprint, kGrouped);
    auto again = parse_workstation_settings(workstation_settings_text(*parsed));
    ASSERT_TRUE(again);
    // Only the address is compared after the round trip.
    EXPECT_EQ(again->address(), c.address);
  }
}

TEST_F(NetworkSettingsTest, FilesAreWrittenWholeAndReadBack) {
  // With no file the read succeeds with none, and the role is standalone.
  auto none = read_main_pc_settings(layout_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "no file: this PC is on its own";
  EXPECT_TRUE(std::holds_alternative<StandalonePc>(*read_network_role(layout_)));

  MainPcSettings settings{true, 6000, "127.0.0.2"};
  ASSERT_TRUE(write_main_pc_settings(layout_, settings));
  auto read = read_main_pc_settings(layout_);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->active);
  EXPECT_EQ((*read)->port, 6000);
  EXPECT_EQ((*read)->address, "127.0.0.2");
  // Only reseau.conf is in the root: the write leaves no temporary file beside it.
  EXPECT_EQ(root_names(), std::set<std::string>{"reseau.conf"}) << "no temporary file left beside it";
  auto role = read_network_role(layout_);
  ASSERT_TRUE(role && std::holds_alternative<MainPcSettings>(*role));

  // A main PC file that is off counts as standalone in the role.
  settings.active = false;
  ASSERT_TRUE(write_main_pc_settings(layout_, settings));
  EXPECT_TRUE(std::holds_alternative<StandalonePc>(*read_network_role(layout_))) << "off: on its own again";

  // Joining is allowed now, because the main PC file, though present, is off.
  ASSERT_TRUE(write_workstation_settings(layout_, joined()));
  auto workstation = read_workstation_settings(layout_);
  ASSERT_TRUE(workstation && *workstation);
  EXPECT_EQ((*workstation)->address(), "https://accueil.local:5443/");
  EXPECT_EQ((*workstation)->fingerprint, kGrouped);
  EXPECT_TRUE(std::holds_alternative<WorkstationSettings>(*read_network_role(layout_)));

  // Removing twice: the second call finds no file and still succeeds.
  ASSERT_TRUE(remove_workstation_settings(layout_));
  ASSERT_TRUE(remove_workstation_settings(layout_)) << "none left is success";
  EXPECT_FALSE(*read_workstation_settings(layout_));
}

TEST_F(NetworkSettingsTest, APcIsTheMainPcOrAWorkstationNeverBoth) {
  ASSERT_TRUE(write_main_pc_settings(layout_, MainPcSettings{true, 5443, {}}));
  // With the main PC active, joining is refused, the message names the command that turns it off,
  // and no poste.conf is created.
  auto joining = write_workstation_settings(layout_, joined());
  ASSERT_FALSE(joining);
  EXPECT_NE(joining.error().find("molavestra-ctl reseau desactiver"), std::string::npos) << joining.error();
  EXPECT_FALSE(fs::exists(root_file(kWorkstationSettingsFile)));

  ASSERT_TRUE(write_main_pc_settings(layout_, MainPcSettings{false, 5443, {}}));
  ASSERT_TRUE(write_workstation_settings(layout_, joined()));
  // The reverse case: while joined, turning the main PC on is refused with the command to leave,
  // and reseau.conf keeps its earlier actif=non.
  auto activating = write_main_pc_settings(layout_, MainPcSettings{true, 5443, {}});
  ASSERT_FALSE(activating);
  EXPECT_NE(activating.error().find("molavestra-ctl poste quitter"), std::string::npos) << activating.error();
  EXPECT_NE(test::read_file(root_file(kMainPcSettingsFile)).find("actif=non"), std::string::npos)
      << "the refused choice is not stored";

  // Both files edited by hand: neither wins.
  test::write_file(root_file(kMainPcSettingsFile), "actif=oui\n");
  // Both files are now set by hand past the write checks: the role read refuses rather than pick
  // one.
  auto role = read_network_role(layout_);
  ASSERT_FALSE(role);
  EXPECT_NE(role.error().find("un PC est l'un ou l'autre"), std::string::npos) << role.error();
}

TEST_F(NetworkSettingsTest, UnreadableFilesAreFrenchMessagesNamingThem) {
  struct Case {
    std::string_view file;
    std::string bytes;  // empty: a folder in its place
    const char* says;
  };
  // An empty byte string plants a folder where the file should be; 200 KiB of comment characters
  // is refused as too large.
  const Case cases[] = {
      {kMainPcSettingsFile, "actif=oui\nport=http\n", "ligne 2 : Port invalide"},
      {kMainPcSettingsFile, "", "ce n'est pas un fichier"},
      {kMainPcSettingsFile, std::string(200 * 1024, '#'), "fichier trop grand"},
      {kWorkstationSettingsFile, "adresse=https://accueil/\nempreinte=12\n", "ligne 2 : Empreinte invalide"},
      {kWorkstationSettingsFile, "", "ce n'est pas un fichier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.says);
    // Each case starts from an empty root, so only the one planted file is present.
    fs::remove_all(layout_.program_data_root());
    if (c.bytes.empty()) fs::create_directories(root_file(c.file));
    else test::write_file(root_file(c.file), c.bytes);
    const bool main_pc = c.file == kMainPcSettingsFile;
    const std::string error =
        main_pc ? read_main_pc_settings(layout_).error() : read_workstation_settings(layout_).error();
    // The expected prefix names which settings are meant (network or workstation) and the full
    // path of the file.
    const std::string prefix = std::string(main_pc ? "Reglages du reseau" : "Reglages du poste") + " illisibles (" +
                               utf8_from_path(root_file(c.file)) + ") : ";
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    auto role = read_network_role(layout_);
    // The role read fails with the very same message as the direct read.
    ASSERT_FALSE(role) << "an unreadable choice is never taken as \"on its own\"";
    EXPECT_EQ(role.error(), error);
  }
}

}  // namespace
}  // namespace molavestra
