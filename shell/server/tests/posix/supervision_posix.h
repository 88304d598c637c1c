#pragma once
// What the POSIX-only supervision cases add to the fixture.

#include <filesystem>
#include <string>

namespace molavestra::test {

// Listens on 127.0.0.1:5051 as a process named `name`, of the account `account` (-1:
// this one), switching account before the socket is made.
void start_listener(const std::filesystem::path& base, const std::string& name, int account);

}  // namespace molavestra::test
