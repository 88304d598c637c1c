/*
 * Checks, at run time, the table rules that the compile-time check does not cover, and the
 * exact-match name lookup.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <string>

namespace molavestra {
namespace {

// A row must carry exactly one runner, matching its use: page rows run_page only, ctl rows run_ctl
// only.
TEST(CommandTable, EachRowHasTheRunnerOfItsUseOnly) {
  for (const CommandRow& row : command_table()) {
    SCOPED_TRACE(std::string(row.name));
    const bool page_row = row.use == CommandUse::page;
    EXPECT_EQ(row.run_page != nullptr, page_row);
    EXPECT_EQ(row.run_ctl != nullptr, !page_row);
  }
}

TEST(CommandTable, NamesMatchExactlyAndOnlyPageCommandsReachThePages) {
  struct Case {
    std::string_view name;
    bool found;
    bool page;
  } cases[] = {
      {"initialiser", true, true},
      {"ouvrir_dossier_logs", true, true},
      {"sauvegarde", true, false},
      {"Sauvegarde", false, false},
      {"SAUVEGARDE", false, false},
      {"sauvegarde ", false, false},
      {" initialiser", false, false},
      {"Initialiser", false, false},
      {"initialise", false, false},
      {std::string_view("initialiser\0x", 13), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const CommandRow* row = find_command(c.name);
    EXPECT_EQ(row != nullptr, c.found);
    if (row) {
      EXPECT_EQ(row->name, c.name);
    }
    EXPECT_EQ(is_command_name(c.name), c.page);
  }
}

TEST(CommandTable, EveryRowIsFoundByItsNameAndPageRowsByThePages) {
  for (const CommandRow& row : command_table()) {
    SCOPED_TRACE(std::string(row.name));
    // Pointer equality proves that the lookup returns this very row of the table, not merely some
    // row with an equal name.
    EXPECT_EQ(find_command(row.name), &row);
    EXPECT_EQ(is_command_name(row.name), row.use == CommandUse::page);
  }
}

TEST(CommandTable, UnknownNamesAreNamedInTheRejection) {
  EXPECT_EQ(unknown_command_text("Initialiser"), "Commande inconnue : Initialiser");
  EXPECT_EQ(unknown_command_text(""), "Commande inconnue : ");
}

}  // namespace
}  // namespace molavestra
