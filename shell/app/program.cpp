#include "app/program.h"

#include "app/default_icon.h"
#include "network/main_pc.h"
#include "pages/page_store.h"
#include "platform/downloads_folder.h"
#include "platform/layout_environment.h"
#include "platform/open_default.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"
#include "storage/automatic_backup.h"
#include "storage/external_copy.h"

#include <charconv>
#include <chrono>
#include <system_error>

namespace molavestra {

namespace fs = std::filesystem;

namespace {
// Beyond the web process's start on a slow, busy PC (0.4 s on a quiet two-core one).
constexpr std::chrono::milliseconds kFirstPageWait{2000};
}  // namespace

Program::Program()
    : workstation_(workstation_role(layout_)),
      supervisor_(layout_, system_process_control(), stderr_line_sink(), system_server_clock(),
                  [this] { return main_pc_server_environment(layout_); }),
      dispatcher_(CommandServices{.supervisor = supervisor_, .runtime = runtime_, .workstation = workstation_}),
      lines_(stderr_line_sink()) {}

// The runtime joins its tasks as the program ends: the startup task must not wait for a
// page then, nor start a server nobody will stop.
Program::~Program() { first_page_.cancel(); }

webview::ShellHandlers Program::handlers() {
  webview::ShellHandlers handlers = shell_handlers([this]() -> ShellApp& { return *app_; });
  handlers.command = [this](std::string_view name, webview::BridgeReply reply) {
    dispatcher_.dispatch_command(name, std::move(reply));
  };
  handlers.command_with_args = [this](std::string_view name, std::string_view args, webview::BridgeReply reply) {
    dispatcher_.dispatch_command(name, args, std::move(reply));
  };
  handlers.open_address = [](std::string_view address) { (void)open_with_default_app(address); };
  if (workstation_) {
    // Only the main PC's own certificate, checked against the practice's root; never
    // the user's choice.
    handlers.server_certificate = [this](std::string_view host,
                                         const webview::CertificateChain& chain) -> std::expected<void, std::string> {
      if (!workstation_->settings) return std::unexpected(workstation_->settings.error());
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      return decide_main_pc_page(*workstation_->settings, kept_practice_root(layout_, *workstation_->settings), host,
                                 chain, now.count());
    };
    // The main PC stopped answering: the diagnostic page says why.
    handlers.page_failed = [this](std::string_view label, std::string_view uri) -> std::optional<std::string> {
      if (label != kMainLabel || !workstation_->settings || !uri.starts_with(workstation_->settings->address()))
        return std::nullopt;
      return std::string("diagnostic.html");
    };
  }
  return handlers;
}

ShellServices Program::workstation_services(ShellServices services) {
  const WorkstationRole& role = *workstation_;
  services.workstation = true;
  if (role.settings) services.application_url = role.settings->address();
  services.prepare_storage = [] { return std::expected<void, std::string>(); };
  services.startup_server_task = [this](std::function<void()> on_ready) {
    const MainPcCheck check = check_main_pc(*workstation_, molavestra::workstation_services(layout_));
    if (check.stage == MainPcStage::ready) {
      on_ready();
    } else {
      lines_("[poste] " + check.message);
    }
  };
  services.restart_server = [this]() -> std::expected<void, std::string> {
    const MainPcCheck check = check_main_pc(*workstation_, molavestra::workstation_services(layout_));
    if (check.stage == MainPcStage::ready) return {};
    return std::unexpected(check.message);
  };
  // Nothing to stop and nothing to back up here: the base is the main PC's.
  services.quit_with_backup = [](std::function<bool(int)> request_exit) { (void)request_exit(0); };
  services.start_automatic_backups = {};
  return services;
}

void Program::attach(webview::WindowShell& shell) {
  ShellServices services{
      .prepare_storage = [this] { return prepare_storage(layout_); },
      .startup_server_task =
          [this](std::function<void()> on_ready) {
            // The web process starts first (first_page_gate.h); a page that is not asked
            // within the limit (a web process that fails) holds the server no longer, and
            // a program that quits or ends meanwhile starts nothing.
            if (first_page_.wait_for(kFirstPageWait)) supervisor_.startup_server_task(on_ready);
          },
      .restart_server = [this] { return supervisor_.restart(); },
      .quit_with_backup =
          [this](std::function<bool(int)> request_exit) {
            first_page_.cancel();
            quit_with_backup(supervisor_, runtime_, request_exit, lines_, &backups_,
                             [this](const fs::path& folder) { after_sound_backup(folder); });
          },
      .spawn = [this](std::function<void()> task) { runtime_.spawn(std::move(task)); },
      .open_default = [](const fs::path& file) { (void)open_with_default_app(utf8_from_path(file)); },
      .environment = &Program::environment,
      .lines = lines_,
      .downloads_folder = &user_downloads_folder,
      .start_automatic_backups = [this] { start_automatic_backups(); },
  };
  if (workstation_) services = workstation_services(std::move(services));
  app_.emplace(shell, std::move(services), icon());
}

std::expected<void, std::string> Program::setup() { return app_->setup_shell(); }

// The one place for what must follow each sound backup (the automatic ones and the
// quit's); it runs on a blocking worker, and the quit waits for it before the exit.
// A copy off the PC that cannot be made is one line and never fails the backup.
void Program::after_sound_backup(const fs::path& folder) { (void)copy_backup_off_machine(layout_, folder, lines_); }

void Program::start_automatic_backups() {
  AutomaticBackupSettings settings{
      .layout = layout_,
      .runtime = runtime_,
      .coordinator = backups_,
      .lines = lines_,
      .after_sound_backup = [this](const fs::path& folder) { after_sound_backup(folder); }};
  // Tests shorten the interval, only with the test hook on.
  if (auto hook = environment("MOLAVESTRA_TEST_EVENTS"); hook && !hook->empty()) {
    if (auto text = environment("MOLAVESTRA_TEST_BACKUP_INTERVAL_S")) {
      int value = 0;
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (error == std::errc() && end == text->data() + text->size() && value > 0)
        settings.interval = std::chrono::seconds(value);
    }
  }
  molavestra::start_automatic_backups(std::move(settings));
}

webview::PageSource Program::pages() {
  return [this](std::string_view path) {
    first_page_.open();
    return page(path);
  };
}

std::optional<webview::Page> Program::page(std::string_view path) {
  auto file = find_page(path);
  if (!file) return std::nullopt;
  return webview::Page{std::string(file->mime_type), file->bytes};
}

std::vector<std::string> Program::page_scripts(std::initializer_list<std::string_view> keys) {
  std::vector<std::string> scripts;
  for (std::string_view key : keys) {
    if (auto file = find_page(key)) scripts.emplace_back(file->text());
  }
  return scripts;
}

webview::Icon Program::icon() { return webview::Icon{16, 16, kDefaultIconRgba}; }

std::optional<std::string> Program::environment(std::string_view name) {
  return system_layout_environment().lookup(name);
}

}  // namespace molavestra
