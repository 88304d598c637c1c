#pragma once
// The program's own logic on top of the window shell: the setup step, close-to-hide,
// the tray's click and menu handlers, the restart from the tray and the download
// handler. Written against webview::WindowShell so that it runs against a fake.

#include "server/etat_initialisation.h"
#include "webview/window_shell.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDiagnosticLabel = "diagnostic";
inline constexpr std::string_view kTrayId = "molavestra-tray";
// Where the main window goes once the local server answers.
inline constexpr std::string_view kLoginPage = "login.php";
// Names the program towards the system; one launch per user session holds it.
inline constexpr std::string_view kApplicationId = "com.molavestra.viza";

webview::WindowSettings main_window_settings();
webview::WindowSettings diagnostic_window_settings();

// What the logic uses from the rest of the program (the real storage, supervisor and
// runtime in the program; stand-ins in tests).
struct ShellServices {
  std::function<std::expected<void, std::string>()> prepare_storage;
  // Blocking; run on a worker. Calls its argument once the server answers.
  std::function<void(std::function<void()> on_ready)> startup_server_task;
  std::function<std::expected<void, std::string>()> restart_server;
  // Blocking; ends with its argument, which asks the event loop to end with a status.
  std::function<void(std::function<bool(int code)> request_exit)> quit_with_backup;
  // Runs a task on the async runtime and returns at once.
  std::function<void(std::function<void()>)> spawn;
  // Opens a finished download (or its folder) with the desktop's default program.
  std::function<void(const std::filesystem::path&)> open_default;
  // Environment lookup; absent when unset or not valid text.
  std::function<std::optional<std::string>(std::string_view)> environment;
  // The shell's standard-error lines.
  std::function<void(std::string_view)> lines;
  // The user's Downloads folder as the system names it (it may have been moved);
  // unset, or absent in its answer: the profile rule of download_destination.
  std::function<std::optional<std::filesystem::path>()> downloads_folder;
  // Starts the automatic backups; called once, on a worker, when the startup task
  // finds the local server answering.
  std::function<void()> start_automatic_backups;
  // Where the application is: the local server, or the main PC's on a workstation.
  std::string application_url = std::string(kLocalUrl);
  // A workstation has no server of its own: the tray offers no restart.
  bool workstation = false;
};

class ShellApp {
 public:
  ShellApp(webview::WindowShell& shell, ShellServices services, std::optional<webview::Icon> default_icon);

  std::expected<void, std::string> setup_shell();
  void hide_on_close(std::string_view label, webview::WindowEvent& event);
  void show_main_window();
  void open_diagnostic_window();
  void handle_tray_menu(std::string_view entry_id);
  void handle_tray_click(const webview::TrayEvent& event);
  void restart_and_show();
  bool handle_download(webview::DownloadEvent& event);
  // Another launch was started while this one runs: the main window comes forward.
  void handle_second_launch();
  // The session ends or the system asks the program to end: the quit sequence, as from
  // the tray (only the first request of either kind runs it).
  void handle_session_end();
  // Quits as the tray's "Quitter" does, for a request from outside the program.
  void handle_quit_request();

 private:
  void start_quit();
  void bring_forward(std::string_view label);

  webview::WindowShell& shell_;
  ShellServices services_;
  std::optional<webview::Icon> default_icon_;
};

// The handlers to give the window shell, each calling into the application that `app`
// returns when its event comes: the window shell is created with them, before the
// application that uses it. Command and open are the program's business.
webview::ShellHandlers shell_handlers(std::function<ShellApp&()> app);

// <Downloads folder>/<last component of the proposed name, or "document.pdf">. The
// folder is the one `downloads_folder` answers, when it is set and answers; otherwise
// profile/Downloads, where the profile is USERPROFILE, else HOME, else ".".
std::filesystem::path download_destination(
    const std::optional<std::filesystem::path>& proposed,
    const std::function<std::optional<std::string>(std::string_view)>& environment,
    const std::function<std::optional<std::filesystem::path>()>& downloads_folder = {});

// Whether a finished download is opened at once: documents only (PDF and images), told
// by the file's extension, without regard to case; a type the server gave must then be
// one of a document too (a generic binary type says nothing). Anything else (programs,
// scripts, launchers, archives, pages) is only saved.
bool is_openable_document(const std::filesystem::path& file, std::string_view mime_type = {});

// The texts of the notifications the shell shows.
webview::Notification download_notification(const std::filesystem::path& file, bool opened);
webview::Notification restart_notification(const std::expected<void, std::string>& result);

}  // namespace molavestra
