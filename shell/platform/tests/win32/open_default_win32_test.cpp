// Opening with the default program on Windows: what cannot be opened is a failure that
// names the target, never a silent success (the pages show that message to the user).
#include "platform/open_default.h"

#include <gtest/gtest.h>

#include <string>

namespace molavestra {
namespace {

TEST(OpenDefaultWin32, WhatCannotBeOpenedIsAFailureNamingIt) {
  for (const std::string target :
       {"C:\\MolavestraViza-absent\\facture n°1.pdf", "C:\\MolavestraViza-absent\\dossier & ^%logs%"}) {
    const auto opened = open_with_default_app(target);
    ASSERT_FALSE(opened.has_value()) << target;
    EXPECT_EQ(opened.error().rfind("Impossible d'ouvrir " + target + " : ", 0), 0u) << opened.error();
    EXPECT_GT(opened.error().size(), ("Impossible d'ouvrir " + target + " : ").size()) << "no reason given";
  }
}

}  // namespace
}  // namespace molavestra
