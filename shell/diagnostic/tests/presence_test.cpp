/*
 * Tests `verifier_presence` and `tester_ecriture` on real files in a temporary folder. The
 * presence check returns a line whose value is the path as UTF-8, a fixed detail on failure, and
 * an error only when it was asked for and the path is missing. The write probe creates missing
 * folders, writes and removes its probe file, and answers false without touching a file that
 * stands where the folder should be.
 */
#include "diagnostic/presence.h"
#include "platform/utf8_path.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace molavestra {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(VerifierPresence, LineAndErrorFollowExistenceAndTheErrorFlag) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  write_file(tmp / "bin" / "Caddyfile", "");
  // Taken from a path that is never created, so the last two cases see it missing.
  const std::string missing = utf8_from_path(tmp / "bin" / "php.ini");

  // The error "<libelle> introuvable : <path>" appears only when the path is missing and
  // `avec_erreur` is set. A missing path without the flag fails its line with no error.
  struct Case {
    const char* libelle;
    fs::path chemin;
    bool avec_erreur;
    bool ok;
    std::optional<std::string> erreur;
  } cases[] = {
      {"Repertoire bin/", tmp / "bin", true, true, std::nullopt},
      {"Caddyfile", tmp / "bin" / "Caddyfile", true, true, std::nullopt},
      {"php.ini", missing, true, false, "php.ini introuvable : " + missing},
      {"php.ini", missing, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8_from_path(c.chemin));
    const auto p = verifier_presence(c.libelle, c.chemin, c.avec_erreur);
    EXPECT_EQ(p.line.libelle, c.libelle);
    EXPECT_EQ(p.line.valeur, utf8_from_path(c.chemin));
    EXPECT_EQ(p.line.ok, c.ok);
    EXPECT_EQ(p.line.detail, c.ok ? std::nullopt : std::optional<std::string>("Fichier ou dossier introuvable"));
    EXPECT_EQ(p.error, c.erreur);
  }
}

// Three missing levels are created. After the probe, the deepest folder exists but is empty,
// because the probe file was removed.
TEST(TesterEcriture, CreatesMissingFoldersAndLeavesNoProbe) {
  TempDir tmp;
  const auto dossier = tmp / "ProgramData" / "MolavestraViza" / "logs";
  EXPECT_TRUE(tester_ecriture(dossier));
  EXPECT_TRUE(fs::is_directory(dossier));
  EXPECT_TRUE(fs::is_empty(dossier));
}

// An existing probe file from an earlier run is overwritten rather than treated as a failure, and
// is then removed.
TEST(TesterEcriture, LeftoverProbeIsRewrittenAndRemoved) {
  TempDir tmp;
  write_file(tmp / ".molavestra_write_probe", "left from an earlier run");
  EXPECT_TRUE(tester_ecriture(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp / ".molavestra_write_probe"));
}

// The probe neither replaces nor writes into a file standing in the folder's place, and it answers
// false.
TEST(TesterEcriture, FileInPlaceOfTheFolderAnswersFalse) {
  TempDir tmp;
  write_file(tmp / "logs", "not a folder");
  EXPECT_FALSE(tester_ecriture(tmp / "logs"));
  EXPECT_EQ(test::read_file(tmp / "logs"), "not a folder");
}

// The path is shown as the UTF-8 text it was made from, whatever the system's code page.
TEST(VerifierPresence, PathOutsideTheCodePageIsShownUnchanged) {
  TempDir tmp;
  // The folder name is built from UTF-8 with `path_from_utf8`, and the line's value must end with
  // exactly those bytes.
  const fs::path folder = tmp / path_from_utf8("Cabinet \xc3\xa9 \xc3\xbc \xe4\xb8\xad \xe2\x9c\x93");
  fs::create_directories(folder);
  const auto p = verifier_presence("Repertoire", folder, true);
  EXPECT_TRUE(p.line.ok);
  EXPECT_TRUE(p.line.valeur.ends_with("Cabinet \xc3\xa9 \xc3\xbc \xe4\xb8\xad \xe2\x9c\x93")) << p.line.valeur;
  EXPECT_TRUE(tester_ecriture(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace molavestra
