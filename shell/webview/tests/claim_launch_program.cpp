// mv_claim_launch <application id>: a later launch of a program, for the single-instance
// tests. Exits 0 when it would run the program (primary), 3 when it forwarded itself
// to the launch that holds the id, 2 on a usage error.
//
// mv_claim_launch --quitter <application id> <milliseconds>: asks the launch that holds
// the id to quit and waits that long; exits 0 when none runs, 4 when it ended, 5 when it
// still runs.
#include "webview/win32/win32_window_shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  using molavestra::webview::QuitOutcome;
  if (argc == 4 && std::string_view(argv[1]) == "--quitter") {
    const auto outcome =
        molavestra::webview::ask_running_to_quit(argv[2], std::chrono::milliseconds(std::atoi(argv[3])));
    return outcome == QuitOutcome::not_running ? 0 : outcome == QuitOutcome::ended ? 4 : 5;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: mv_claim_launch <application id> | --quitter <application id> <ms>\n");
    return 2;
  }
  return molavestra::webview::claim_launch(argv[1]) == molavestra::webview::Launch::forwarded ? 3 : 0;
}
