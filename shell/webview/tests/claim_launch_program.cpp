// mv_claim_launch <application id>: a later launch of a program, for the single-instance
// tests. Exits 0 when it would run the program (primary), 3 when it forwarded itself
// to the launch that holds the id, 2 on a usage error.
#include "webview/win32/win32_window_shell.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mv_claim_launch <application id>\n");
    return 2;
  }
  return molavestra::webview::claim_launch(argv[1]) == molavestra::webview::Launch::forwarded ? 3 : 0;
}
