// The manual page of molavestra-ctl lists the commands of the table, in its order and
// with its help lines: a command added to the table without its entry fails here.
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace molavestra {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The ".TP / .B name / help" entries of the COMMANDES section.
Entries manual_entries(std::istream& in) {
  Entries entries;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".SH ")) {
      in_section = line == ".SH COMMANDES";
      continue;
    }
    if (!in_section || line != ".TP") continue;
    std::string name;
    std::string help;
    std::getline(in, name);
    std::getline(in, help);
    entries.emplace_back(name.starts_with(".B ") ? name.substr(3) : "?" + name, help);
  }
  return entries;
}

TEST(CtlManualPage, ListsTheCommandsOfTheTable) {
  std::ifstream page(MV_CTL_MANUAL_PAGE);
  ASSERT_TRUE(page) << MV_CTL_MANUAL_PAGE;
  Entries expected;
  for (const CommandRow& row : command_table()) expected.emplace_back(row.name, row.help);
  EXPECT_EQ(manual_entries(page), expected);
}

}  // namespace
}  // namespace molavestra
