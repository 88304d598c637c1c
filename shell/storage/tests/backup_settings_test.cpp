// The backup settings file and the record of the last copy off the machine.
#include "backups_fixture.h"

namespace molavestra {
namespace {

using namespace test;

// Each case is either parsed, with the destination it sets, or refused, with a fragment of the
// message; an empty error means the text must parse.
TEST_F(BackupsTest, SettingsTextIsParsedOrRefusedWithItsLine) {
  const std::string absolute = utf8_from_path(base_ / "cle usb");
  struct Case {
    std::string text;
    std::optional<std::string> destination;  // parsed: the destination set, if any
    std::string error;                       // refused: part of the message
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"# rien\n\n   \n", std::nullopt, ""},
      {"copie_externe=" + absolute + "\n", absolute, ""},
      {"  copie_externe =  " + absolute + "  \r\n", absolute, ""},
      {"copie_externe=" + absolute + "\ncopie_externe=\n", std::nullopt, ""},
      {"copie_externe=relatif/dossier\n", std::nullopt,
       "ligne 1 : le dossier de copie externe doit etre un chemin absolu"},
      {"# commentaire\ncopie_exterene=" + absolute, std::nullopt, "ligne 2 : cle inconnue \"copie_exterene\""},
      {"\n\ncopie_externe " + absolute, std::nullopt, "ligne 3 : \"cle=valeur\" attendu"},
      {"copie_externe=/\xff\xfe", std::nullopt, "texte UTF-8 invalide"},
      {std::string("copie_externe=/a\0b", 18), std::nullopt, "caractere nul"},
  };
  // The case with an embedded NUL is built with an explicit length of 18, so the NUL is kept
  // instead of ending the string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_backup_settings(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->external_copy.has_value(), c.destination.has_value());
    if (c.destination && parsed->external_copy) {
      EXPECT_EQ(utf8_from_path(*parsed->external_copy), *c.destination);
    }
  }
}

// With no settings file the backups stay on this machine: no destination is set.
TEST_F(BackupsTest, SettingsAreWrittenWholeAndReadBack) {
  EXPECT_FALSE(read_backup_settings(layout_)->external_copy) << "no file: backups stay here";

  const fs::path destination = base_ / u8"Disque de sauvegarde é";
  // A name with spaces and an accented letter checks that the path round-trips through the UTF-8
  // file.
  set_external(destination);
  auto read = read_backup_settings(layout_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->external_copy, destination);
  // Only the settings file may remain in the root: the temporary name used while writing was
  // renamed away.
  EXPECT_EQ(names_in(layout_.program_data_root()), std::set<std::string>{"sauvegardes.conf"})
      << "no temporary file left beside it";

  // Writing default settings replaces the file, so the destination reads back as unset, and still
  // no temporary file is left.
  ASSERT_TRUE(write_backup_settings(layout_, BackupSettings{}));
  EXPECT_FALSE(read_backup_settings(layout_)->external_copy);
  EXPECT_EQ(names_in(layout_.program_data_root()), std::set<std::string>{"sauvegardes.conf"});
}

// Every kind of unreadable file gives a message that starts with the same French prefix naming the
// file, followed by the specific cause.
TEST_F(BackupsTest, UnreadableSettingsFileIsAFrenchMessageNamingIt) {
  const fs::path file = layout_.program_data_root() / "sauvegardes.conf";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  // 200 KiB of '#' is refused by its size, even though every line is a valid comment.
  const Case cases[] = {
      {"bad line", [&] { write_file(file, "copie_externe=" + utf8_from_path(base_ / "usb") + "\nautre=1\n"); },
       "ligne 2 : cle inconnue"},
      {"too big", [&] { write_file(file, std::string(200 * 1024, '#')); }, "fichier trop grand"},
      {"a folder", [&] { fs::create_directories(file); }, "ce n'est pas un fichier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.make();
    auto read = read_backup_settings(layout_);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Reglages des sauvegardes illisibles (" + utf8_from_path(file) + ") : "))
        << read.error();
    EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
  }
}

// An accepted destination is absolute and lies outside the data root once .. is resolved:
// root/../usb is outside, while root/a/../backups resolves to the backups folder inside the root.
TEST_F(BackupsTest, DestinationMustBeAbsoluteAndOutsideTheDataRoot) {
  const std::string root = utf8_from_path(layout_.program_data_root());
  struct Case {
    std::string given;
    bool accepted;
  };
  const Case cases[] = {
      {utf8_from_path(base_ / "usb"), true},
      {utf8_from_path(layout_.program_data_root() / ".." / "usb"), true},
      {"usb/sauvegardes", false},
      {"", false},
      {root, false},
      {utf8_from_path(layout_.backups_dir()), false},
      {utf8_from_path(layout_.program_data_root() / "a" / ".." / "backups"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto checked = check_external_destination(layout_, c.given);
    EXPECT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error());
  }
}

// A reason containing a newline is stored with the newline turned into a space, so its second half
// cannot be read back as a key of its own.
TEST_F(BackupsTest, ExternalCopyRecordKeepsEachValueOnItsLine) {
  EXPECT_FALSE(read_external_copy_record(layout_)) << "none yet";
  ExternalCopyRecord record{"2026-03-10 12:00:00", false, "2026-03-10_12-00-00", "disque plein\nraison=ok"};
  ASSERT_TRUE(write_external_copy_record(layout_, record));
  auto read = read_external_copy_record(layout_);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->succeeded);
  EXPECT_EQ(read->horodatage, record.horodatage);
  EXPECT_EQ(read->folder, record.folder);
  EXPECT_EQ(read->reason, "disque plein raison=ok") << "a reason never starts a line of its own";

  // An unknown result word, a time stamp on its own and an unknown key are each enough to refuse
  // the whole record.
  for (const char* garbage : {"resultat=peut-etre\n", "horodatage=x\n", "inconnu=1\nresultat=ok\n"}) {
    EXPECT_FALSE(parse_external_copy_record(garbage)) << garbage;
  }
}

}  // namespace
}  // namespace molavestra
