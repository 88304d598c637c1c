#include "server/server_supervisor.h"

#include "platform/kill_program.h"
#include "platform/open_folder.h"
#include "platform/process_control.h"
#include "platform/utf8_path.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace molavestra {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Creates and removes a file of our own in `folder`: the folder is writable for this
// user (permissions, group, ACL and read-only mounts all decide), or the system's text.
std::expected<void, std::string> probe_writable(const std::filesystem::path& folder) {
  static const std::string probe = ".molavestra_start_probe";
  auto opened = OpenFolder::open(folder);
  if (!opened) return std::unexpected(opened.error());
  (void)opened->remove_file(probe);  // left by a start that was cut short
  if (auto created = opened->create_file(probe); !created) return std::unexpected(created.error());
  (void)opened->remove_file(probe);
  return {};
}

constexpr auto kStaleKillPause = 500ms;
constexpr auto kProbeLimit = 800ms;
constexpr auto kWaitPause = 200ms;
constexpr auto kStartWait = 15s;
constexpr auto kRestartPause = 1s;
constexpr int kRestartAttempts = 20;
constexpr auto kRestartProbePause = 300ms;
// The line a flow that brings the server up writes when the start failed.
constexpr const char* kStartFailedLine = "[frankenphp] demarrage echoue : ";

// The starts of this shell process, one at a time: the startup task, `initialiser`
// and a restart would otherwise kill the server that another of them has just created.
// A round is a start followed by its readiness wait (the startup task's, `initialiser`'s
// or a restart's); its outcome is kept for the flows that waited for it.
struct StartRounds {
  std::mutex performing;                                  // held while a start is performed
  std::atomic<std::uint64_t> ended{0};                    // rounds ended; written with `performing` held
  std::expected<bool, std::string> last_outcome = false;  // guarded by `performing`
};

StartRounds& start_rounds() {
  static StartRounds rounds;
  return rounds;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

LineSink stderr_line_sink() {
  return [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // One write per line so that lines of concurrent tasks do not interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

ServerSupervisor::ServerSupervisor(const InstallLayout& layout, ProcessControl& processes, LineSink lines,
                                   const ServerClock& clock, AddedServerEnvironment added_environment)
    : layout_(layout),
      processes_(processes),
      lines_(std::move(lines)),
      clock_(clock),
      added_environment_(std::move(added_environment)) {}

bool ServerSupervisor::is_process_running() const {
  auto running = processes_.is_running(kServerProgramName);
  return running && *running;  // a process list that cannot be read counts as none
}

std::expected<void, std::string> ServerSupervisor::stop() const {
  auto killed = processes_.kill_all(kServerProgramName);
  if (killed) {
    // Our server is gone; a program of another name or account that still holds the
    // port would take the next start's place.
    if (auto held = probe_port(); held.holder == PortHolder::foreign) return std::unexpected(held.problem);
    return {};
  }
  if (killed.error().listing_failed) {
    return std::unexpected(std::string("Impossible d'executer ") + kKillProgramName + " : " +
                           killed.error().system_message);
  }
  std::string message = trim(killed.error().system_message);
  if (message.empty()) message = "Arret echoue (code inconnu).";
  return std::unexpected(message);
}

std::expected<void, std::string> ServerSupervisor::start() const {
  std::lock_guard lock(start_rounds().performing);
  return start_unserialised();
}

std::expected<void, std::string> ServerSupervisor::start_unserialised() const {
  const LayoutEnvironment& env = layout_.environment();
  const std::string program_name = kServerProgramName;

  if (is_process_running()) {
    (void)stop();  // a stale server may hold the port
    clock_.pause(kStaleKillPause);
  }

  auto program_bin = layout_.bin_dir();
  if (!program_bin) return std::unexpected(program_name + " introuvable. Re-installer MolavestraViza.");
  const fs::path program = *program_bin / path_from_utf8(program_name);

  auto working_dir = layout_.bin_dir();
  if (!working_dir) return std::unexpected(std::string("Repertoire bin/ introuvable."));

  auto config_bin = layout_.bin_dir();
  if (!config_bin) return std::unexpected(std::string("Caddyfile introuvable."));
  const fs::path config = *config_bin / "Caddyfile";

  if (!env.exists(program)) return std::unexpected("Executable introuvable : " + utf8_from_path(program));
  if (!env.exists(config)) return std::unexpected("Caddyfile introuvable : " + utf8_from_path(config));
  // Another program on the port: the server could not listen, and whatever answers
  // there must not be waited for as if it were ours. Nothing is emptied or created.
  if (auto held = probe_port(); held.holder == PortHolder::foreign) return std::unexpected(held.problem);

  // From here on, problems with folders, the log or the logos do not stop the start,
  // except a data root that this user may not write at all: every user of the machine
  // shares it, and a server started without it would fail at the application's first
  // write. The diagnostic page then shows which folder and why.
  std::error_code ignored;
  std::error_code logs_ec;
  fs::create_directories(layout_.logs_dir(), logs_ec);
  auto writable = logs_ec ? std::unexpected(logs_ec.message()) : probe_writable(layout_.logs_dir());
  if (!writable) {
    return std::unexpected("Impossible d'ecrire dans le dossier de donnees " +
                           utf8_from_path(layout_.program_data_root()) + " : " + writable.error() +
                           ". Verifiez les droits.");
  }
  SpawnOutput log;
  if (auto opened = processes_.open_output_file(layout_.server_log_path())) log = std::move(*opened);

  const fs::path documents = layout_.documents_dir();
  fs::create_directories(documents / "facture", ignored);
  fs::create_directories(documents / "radios", ignored);
  fs::create_directories(layout_.tmp_dir(), ignored);
  const fs::path logo_dir = layout_.logo_dir();
  fs::create_directories(logo_dir, ignored);
  if (auto root = InstallLayout::install_root(*working_dir)) copy_missing_logos(*root / "htdocs" / "logo", logo_dir);

  SpawnRequest request;
  request.program = program;
  request.arguments = {"run", "-c", "Caddyfile"};
  request.working_dir = *working_dir;
  // The server runs in the bin folder: a relative root (an empty "PROGRAMDATA") must
  // name for it the folders made here, not folders below its own working folder.
  const auto for_server = [](const fs::path& folder) {
    std::error_code absolute_ec;
    fs::path absolute = fs::absolute(folder, absolute_ec);
    return utf8_from_path(absolute_ec ? folder : absolute);
  };
  request.added_environment = {
      {"MOLAVESTRA_LOG_DIR", for_server(layout_.logs_dir())},
      {"MOLAVESTRA_DOCUMENTS_DIR", for_server(documents)},
      {"MOLAVESTRA_TMP_DIR", for_server(layout_.tmp_dir())},
      {"MOLAVESTRA_LOGO_DIR", for_server(logo_dir)},
  };
  if (added_environment_) {
    if (auto added = added_environment_()) {
      request.added_environment.insert(request.added_environment.end(), added->begin(), added->end());
    } else {
      lines_("[frankenphp] " + added.error());
    }
  }
  request.output = &log;
  if (auto spawned = processes_.spawn_detached(request); !spawned) {
    return std::unexpected("Echec demarrage FrankenPHP : " + spawned.error());
  }
  return {};
}

void ServerSupervisor::copy_missing_logos(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The copies are the practice's own from now on: writable by whoever may write the
  // folder (the group of a machine's users), not read-only like the installed files.
  const fs::perms folder = fs::status(to, ec).permissions();
  const bool for_group = !ec && (folder & fs::perms::group_write) != fs::perms::none;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec) || kind_ec) continue;
    const fs::path name = entry.path().filename();
    if (name.empty()) continue;
    const fs::path target = to / name;
    std::error_code exists_ec;
    if (fs::symlink_status(target, exists_ec).type() != fs::file_type::not_found) continue;
    std::error_code copy_ec;
    // copy_options::none refuses an existing target, so nothing is ever overwritten.
    fs::copy_file(entry.path(), target, fs::copy_options::none, copy_ec);
    if (!copy_ec && for_group) {
      fs::permissions(target, fs::perms::group_write, fs::perm_options::add | fs::perm_options::nofollow, copy_ec);
    }
  }
}

PortVerdict ServerSupervisor::probe_port() const {
  if (!clock_.connects_within(kProbeLimit)) return {};
  return judge_port();
}

PortVerdict ServerSupervisor::judge_port() const {
  const auto bin = layout_.bin_dir();
  const fs::path program = bin ? *bin / path_from_utf8(kServerProgramName) : path_from_utf8(kServerProgramName);
  return judge_port_listeners(processes_.listeners_on(SERVER_PORT, program), SERVER_PORT);
}

bool ServerSupervisor::port_ready() const { return probe_port().holder == PortHolder::ours; }

bool ServerSupervisor::wait_until_ready(std::chrono::milliseconds limit) const {
  const auto deadline = clock_.now() + limit;
  while (clock_.now() < deadline) {
    if (!clock_.connects_within(kProbeLimit)) {
      // Closed: the pause watches the port and the next check comes as soon as it
      // opens, so the server is taken the moment it listens, not up to a pause later.
      (void)clock_.pause_until_port_opens(kWaitPause);
      continue;
    }
    if (judge_port().holder == PortHolder::ours) return true;
    // Open but not (yet) seen as ours: watching would end every pause at once.
    clock_.pause(kWaitPause);
  }
  return false;
}

std::expected<void, std::string> ServerSupervisor::restart() const {
  // Always a new server, even right after another flow's start: the user asked for it.
  StartRounds& rounds = start_rounds();
  std::lock_guard lock(rounds.performing);
  if (auto stopped = stop(); !stopped) return stopped;
  clock_.pause(kRestartPause);
  auto started = start_unserialised();
  bool ready = false;
  for (int attempt = 0; started && !ready && attempt < kRestartAttempts; ++attempt) {
    ready = port_ready();
    if (!ready) clock_.pause(kRestartProbePause);
  }
  rounds.last_outcome = started ? std::expected<bool, std::string>(ready) : std::unexpected(started.error());
  rounds.ended.fetch_add(1);
  if (!started) return started;
  if (!ready) return std::unexpected(std::string("Le serveur n'a pas redemarre dans les temps."));
  return {};
}

std::uint64_t ServerSupervisor::start_rounds_ended() { return start_rounds().ended.load(); }

std::expected<bool, std::string> ServerSupervisor::start_round(std::uint64_t ended_before) const {
  StartRounds& rounds = start_rounds();
  std::lock_guard lock(rounds.performing);
  // A round that was under way when this flow began, or that ran since, decides for
  // this flow too, ready or not: starting again would kill the server it started and
  // make the user wait a second time.
  if (rounds.ended.load() != ended_before) return rounds.last_outcome;
  // A plain start may have brought the server up meanwhile: then it is used as it is.
  if (port_ready()) return true;
  auto started = start_unserialised();
  rounds.last_outcome =
      started ? std::expected<bool, std::string>(wait_until_ready(kStartWait)) : std::unexpected(started.error());
  rounds.ended.fetch_add(1);
  return rounds.last_outcome;
}

void ServerSupervisor::startup_server_task(const std::function<void()>& on_ready) const {
  const std::uint64_t ended_before = start_rounds_ended();
  bool ready = port_ready();
  if (!ready) {
    auto outcome = start_round(ended_before);
    if (!outcome) {
      lines_(kStartFailedLine + outcome.error());
      return;
    }
    ready = *outcome;
  }
  if (ready) on_ready();
}

EtatInitialisation ServerSupervisor::start_if_needed(const std::function<EtatInitialisation()>& collect_state) const {
  const std::uint64_t ended_before = start_rounds_ended();
  EtatInitialisation first = collect_state();
  if (first.frankenphp_actif) return first;
  auto outcome = start_round(ended_before);
  if (!outcome) {
    lines_(kStartFailedLine + outcome.error());
    return first;
  }
  return collect_state();
}

}  // namespace molavestra
