// molavestra-viza on Linux: the program on the WebKitGTK window shell.

#include "app/program.h"
#include "server/etat_initialisation.h"
#include "webview/gtk/gtk_window_shell.h"

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace molavestra;

// Per-user WebKit data: $XDG_DATA_HOME (else ~/.local/share) and $XDG_CACHE_HOME
// (else ~/.cache), each with a molavestra-viza folder.
fs::path user_folder(const char* xdg_variable, const char* home_default) {
  if (auto xdg = Program::environment(xdg_variable); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "molavestra-viza";
  if (auto home = Program::environment("HOME"); home && !home->empty())
    return fs::path(*home) / home_default / "molavestra-viza";
  return fs::path(".molavestra-viza") / xdg_variable;
}

}  // namespace

int main() {
  // One program per user session: a later launch only brings the running one forward,
  // before it prepares or starts anything.
  if (webview::claim_launch(std::string(kApplicationId)) == webview::Launch::forwarded) return 0;

  Program program;

  webview::GtkShellOptions options;
  options.pages = program.pages();
  options.window_icon = Program::icon();
  options.page_scripts = Program::page_scripts({"/scripts/bridge.js", "/scripts/links.js"});
  options.data_dir = user_folder("XDG_DATA_HOME", ".local/share");
  options.cache_dir = user_folder("XDG_CACHE_HOME", ".cache");
  options.application_origin = kLocalUrl;
  if (auto events = Program::environment("MOLAVESTRA_TEST_EVENTS"); events && !events->empty())
    options.test_events = *events;

  return run_program(program, webview::GtkWindowShell::create(std::move(options), program.handlers()));
}
