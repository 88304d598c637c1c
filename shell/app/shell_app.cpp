/*
 * Builds the application's behaviour on top of a window shell. `setup_shell` makes the main
 * window, the tray menu and the tray, then spawns the server's start. When the server is ready,
 * that task moves the main window to the login page and starts automatic backups. `shell_handlers`
 * sends each shell event to a `ShellApp` reached through a getter. Tray entries, clicks and second
 * launches bring the main window forward, and quit requests and session end go to a spawned quit.
 * Downloads go to a reserved free name, are cleaned up when they fail, and are opened with the
 * default program only when they look like a PDF or an image.
 */
#include "app/shell_app.h"

#include "platform/downloads_folder.h"
#include "platform/utf8_path.h"
#include "server/etat_initialisation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

namespace molavestra {

namespace fs = std::filesystem;

using webview::ButtonState;
using webview::DownloadEvent;
using webview::MouseButton;
using webview::TrayEventKind;
using webview::WindowEventKind;

// Only the main window handles downloads; the diagnostic window's settings turn the download
// handler off.
webview::WindowSettings main_window_settings() {
  return {.label = std::string(kMainLabel),
          .page = "index.html",
          .title = "MolavestraViza",
          .width = 1280,
          .height = 800,
          .resizable = true,
          .maximized = true,
          .centered = true,
          .download_handler = true};
}

webview::WindowSettings diagnostic_window_settings() {
  return {.label = std::string(kDiagnosticLabel),
          .page = "diagnostic.html",
          .title = "MolavestraViza - Diagnostic",
          .width = 900,
          .height = 700,
          .resizable = true,
          .maximized = false,
          .centered = true,
          .download_handler = false};
}

ShellApp::ShellApp(webview::WindowShell& shell, ShellServices services, std::optional<webview::Icon> default_icon)
    : shell_(shell), services_(std::move(services)), default_icon_(default_icon) {}

// Each handler calls the getter when its event arrives, not once here, so the shell can be made
// with these handlers before the ShellApp exists; Program::attach builds the ShellApp after the
// shell.
webview::ShellHandlers shell_handlers(std::function<ShellApp&()> app) {
  webview::ShellHandlers h;
  h.window_event = [app](std::string_view label, webview::WindowEvent& e) { app().hide_on_close(label, e); };
  h.tray_menu = [app](std::string_view id) { app().handle_tray_menu(id); };
  h.tray_event = [app](const webview::TrayEvent& e) { app().handle_tray_click(e); };
  h.download = [app](DownloadEvent& e) { return app().handle_download(e); };
  h.second_launch = [app] { app().handle_second_launch(); };
  h.session_end = [app] { app().handle_session_end(); };
  h.quit_request = [app] { app().handle_quit_request(); };
  return h;
}

// A storage preparation that fails is only logged; setup goes on and still makes the window and
// the tray.
std::expected<void, std::string> ShellApp::setup_shell() {
  if (auto prepared = services_.prepare_storage(); !prepared) {
    services_.lines("[storage] preparation de la base : " + prepared.error());
  }

  if (auto created = shell_.create_window(main_window_settings()); !created) {
    return std::unexpected(created.error());
  }

  // The tray menu is built from these entries in this order, then a separator, then Quit last.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEntries = {{
      {"open_main", "Ouvrir Molavestra"},
      {"restart_server", "Redemarrer le serveur"},
      {"open_diagnostic", "Diagnostic"},
  }};
  std::vector<webview::MenuEntryHandle> entries;
  for (auto [id, label] : kEntries) {
    // A workstation runs no server of its own, so it gets no restart entry.
    if (id == "restart_server" && services_.workstation) continue;
    auto entry = shell_.create_menu_entry({.id = std::string(id), .label = std::string(label)});
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(*entry);
  }
  webview::MenuEntry separator_entry;
  separator_entry.separator = true;
  auto separator = shell_.create_menu_entry(separator_entry);
  if (!separator) return std::unexpected(separator.error());
  entries.push_back(*separator);
  auto quit = shell_.create_menu_entry({.id = "quit", .label = "Quitter"});
  if (!quit) return std::unexpected(quit.error());
  entries.push_back(*quit);

  auto menu = shell_.create_menu(entries);
  if (!menu) return std::unexpected(menu.error());

  // Without an icon there is no tray, and setup fails even though the main window already exists.
  if (!default_icon_) return std::unexpected(std::string(webview::kNoIconText));
  // "open_main" is never skipped, so entries.front() is always the Open entry.
  auto tray = shell_.create_tray({.id = std::string(kTrayId),
                                  .icon = *default_icon_,
                                  .tooltip = "MolavestraViza",
                                  .menu = *menu,
                                  .menu_on_left_click = false,
                                  // A middle click on the indicator opens the main window.
                                  .secondary_activate = entries.front()});
  if (!tray) return std::unexpected(tray.error());

  // The server's start may block (the first page gate, the server itself), so it runs on a spawned
  // task; on_ready moves the page to application_url plus the login page and starts backups only
  // when a starter is set, which a workstation clears.
  services_.spawn([this] {
    services_.startup_server_task([this] {
      (void)shell_.run_script(kMainLabel,
                              "window.location.replace('" + services_.application_url + std::string(kLoginPage) + "')");
      if (services_.start_automatic_backups) services_.start_automatic_backups();
    });
  });
  return {};
}

// Closing a window hides it and cancels the close, so a window outlives its close button; the
// program ends only through the quit paths below.
void ShellApp::hide_on_close(std::string_view label, webview::WindowEvent& event) {
  if (event.kind != WindowEventKind::close_requested) return;
  (void)shell_.hide_window(label);
  event.prevent_close = true;
}

void ShellApp::bring_forward(std::string_view label) {
  (void)shell_.show_window(label);
  (void)shell_.unminimize_window(label);
  (void)shell_.focus_window(label);
}

// Does nothing when no main window exists, for example when one was never made.
void ShellApp::show_main_window() {
  if (!shell_.has_window(kMainLabel)) return;
  bring_forward(kMainLabel);
}

// Keeps at most one diagnostic window: an existing one is brought forward rather than duplicated.
void ShellApp::open_diagnostic_window() {
  if (shell_.has_window(kDiagnosticLabel)) {
    bring_forward(kDiagnosticLabel);
    return;
  }
  (void)shell_.create_window(diagnostic_window_settings());  // a failure is dropped
}

void ShellApp::handle_tray_menu(std::string_view entry_id) {
  if (entry_id == "open_main") {
    show_main_window();
  } else if (entry_id == "restart_server") {
    services_.spawn([this] { restart_and_show(); });
  } else if (entry_id == "open_diagnostic") {
    open_diagnostic_window();
  } else if (entry_id == "quit") {
    start_quit();
  }
}

void ShellApp::handle_tray_click(const webview::TrayEvent& event) {
  // Only the release of a left click counts, so one click shows the window once rather than on
  // both press and release.
  if (event.kind == TrayEventKind::click && event.button == MouseButton::left && event.state == ButtonState::released) {
    show_main_window();
  }
}

void ShellApp::handle_second_launch() { show_main_window(); }

void ShellApp::handle_session_end() { start_quit(); }

void ShellApp::handle_quit_request() { start_quit(); }

// The quit sequence itself lets only the first request through.
void ShellApp::start_quit() {
  // The quit stops the server and makes a backup, so it runs on a worker; request_exit is handed
  // over so that the quit ends the shell's loop when it is done.
  services_.spawn([this] { services_.quit_with_backup([this](int code) { return shell_.request_exit(code); }); });
}

void ShellApp::restart_and_show() {
  auto result = services_.restart_server();
  // The user asked from the tray and sees no page change: say how it ended.
  shell_.post_to_ui([this, result = std::move(result)] {
    show_main_window();
    shell_.notify(restart_notification(result));
  });
}

std::filesystem::path download_destination(
    const std::optional<std::filesystem::path>& proposed,
    const std::function<std::optional<std::string>(std::string_view)>& environment,
    const std::function<std::optional<std::filesystem::path>()>& downloads_folder) {
  // Only the last path component is kept, so a proposed "/tmp/report.pdf" becomes "report.pdf" and
  // no directory in the proposal is followed.
  std::filesystem::path name = proposed ? proposed->filename() : std::filesystem::path();
  // "." and ".." name a folder, not a file: they would put the download outside Downloads.
  if (name.empty() || name == "." || name == "..") name = "document.pdf";

  if (downloads_folder) {
    if (auto folder = downloads_folder(); folder && !folder->empty()) return *folder / name;
  }

  // Fallback order: the Downloads folder service, then USERPROFILE, then HOME, then "."; with only
  // HOME=/home/u this gives /home/u/Downloads/report.pdf.
  std::filesystem::path profile = ".";
  for (std::string_view variable : {"USERPROFILE", "HOME"}) {
    if (auto value = environment(variable); value && !value->empty()) {
      profile = path_from_utf8(*value);
      break;
    }
  }
  return profile / "Downloads" / name;
}

namespace {

webview::Notification plain_notification(std::string title, std::string body) {
  webview::Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Both the extension and the MIME type must agree: "scan.JPG" with "image/jpeg; q=1" gives ".jpg"
// and "image/jpeg", so it is true, while "a.pdf" with "text/html" is false.
bool is_openable_document(const fs::path& file, std::string_view mime_type) {
  static constexpr std::array<std::string_view, 9> kExtensions = {".pdf", ".png",  ".jpg", ".jpeg", ".gif",
                                                                  ".bmp", ".webp", ".tif", ".tiff"};
  const std::string extension = lower_ascii(utf8_from_path(file.filename().extension()));
  if (std::ranges::find(kExtensions, extension) == kExtensions.end()) return false;

  // "type/subtype; parameters": only the type itself counts.
  std::string type = lower_ascii(std::string(mime_type.substr(0, mime_type.find(';'))));
  std::erase_if(type, [](unsigned char c) { return std::isspace(c); });
  // An empty or generic binary type says nothing, so the extension alone decides.
  if (type.empty() || type == "application/octet-stream" || type == "binary/octet-stream") return true;
  // An SVG image is a page with scripts, opened by a browser.
  if (type == "image/svg+xml") return false;
  return type == "application/pdf" || type == "application/x-pdf" || type.starts_with("image/");
}

webview::Notification download_notification(const fs::path& file, bool opened) {
  webview::Notification n;
  n.title = "Telechargement termine";
  n.body = utf8_from_path(file.filename()) + " enregistre dans " + utf8_from_path(file.parent_path());
  if (!opened) n.body += ". Ce type de fichier n'est pas ouvert automatiquement.";
  n.action_label = "Ouvrir le dossier";
  return n;
}

webview::Notification restart_notification(const std::expected<void, std::string>& result) {
  if (result) return plain_notification("Serveur redemarre", "Le serveur local repond de nouveau.");
  return plain_notification("Redemarrage du serveur echoue", result.error());
}

// Called twice per download: at request time to choose the destination, then at the end with its
// outcome.
bool ShellApp::handle_download(DownloadEvent& event) {
  if (event.kind == DownloadEvent::Kind::requested) {
    auto destination = download_destination(event.path, services_.environment, services_.downloads_folder);
    std::error_code ignored;
    // The webview takes only an absolute destination: a relative profile (".", when no
    // variable names one) means the current folder, so resolve it here.
    if (auto absolute = std::filesystem::absolute(destination, ignored); !ignored) destination = absolute;
    std::filesystem::create_directories(destination.parent_path(), ignored);
    // A file already there (an earlier copy, the user's own) is never replaced: the
    // download gets the first free numbered name, made here so that no other download
    // can take it meanwhile.
    auto reserved = reserve_download_file(destination.parent_path(), destination.filename());
    if (!reserved) {
      event.path.reset();
      shell_.notify(plain_notification("Telechargement impossible", reserved.error()));
      return false;
    }
    event.path = *reserved;
    return true;
  }
  // With no destination (a refused reservation), there is nothing to clean up or open.
  if (!event.path || event.path->empty()) return true;
  if (!event.success) {
    // What the webview left of our reservation: an empty file nobody asked for.
    std::error_code ignored;
    // Only an empty regular file is removed, so a symlink or a partly written file that has
    // content is left in place.
    if (fs::is_regular_file(fs::symlink_status(*event.path, ignored)) && fs::file_size(*event.path, ignored) == 0)
      fs::remove(*event.path, ignored);
    return true;
  }
  const bool open = is_openable_document(*event.path, event.mime_type);
  if (open) services_.open_default(*event.path);
  webview::Notification saved = download_notification(*event.path, open);
  // The action captures copies of the opener and the folder, so it still works after the event is
  // gone.
  saved.action = [open_default = services_.open_default, folder = event.path->parent_path()] { open_default(folder); };
  shell_.notify(std::move(saved));
  return true;
}

}  // namespace molavestra
