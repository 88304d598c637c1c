#pragma once
// The local PHP server: is it running, stop it, start it, is its port answering,
// wait for it, restart it, and the two flows that bring it up (the startup task and
// the start-if-needed step of `initialiser`).
//
// The supervisor keeps no handle to the server process: it finds it by program name.
// Its operations block the calling thread; callers run them on the TaskRuntime.
//
// Starts are serialised within one shell process (one lock for all supervisors):
// start(), restart(), and the start-and-wait of startup_server_task() and
// start_if_needed(). A start-and-wait or a restart is a round. When a round was under
// way as startup_server_task() or start_if_needed() began, or ran since, that flow
// waits for it and takes its outcome (ready, not ready, or its start failure) and
// starts nothing: it never kills the server that the other flow has just created nor
// waits a second time. A restart always stops and starts.
//
// Contract used by commands/, storage/ and app/. The implementation
// (server_supervisor.cpp) may add private helpers but keeps these signatures.

#include "server/etat_initialisation.h"
#include "server/install_layout.h"
#include "server/port_owner.h"
#include "server/server_clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molavestra {

class ProcessControl;  // platform/process_control.h

// Where the shell's own progress lines ("[frankenphp] ...") go: standard error by
// default, captured in tests.
using LineSink = std::function<void(std::string_view line)>;
LineSink stderr_line_sink();

// Variables a server start adds after its own four folders (the practice network's,
// when this PC shares the application): none by default. A failure is said on the
// line sink and the server starts without them, for this PC alone.
using AddedServerEnvironment =
    std::function<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>()>;

class ServerSupervisor {
 public:
  // `clock` times every pause, wait and connection attempt of the supervisor and of the
  // flows that use it (the quit sequence's pause after the stop).
  ServerSupervisor(const InstallLayout& layout, ProcessControl& processes, LineSink lines = stderr_line_sink(),
                   const ServerClock& clock = system_server_clock(), AddedServerEnvironment added_environment = {});

  // Process control.
  bool is_process_running() const;
  std::expected<void, std::string> stop() const;
  std::expected<void, std::string> start() const;

  // Readiness and the flows built on it. What answers on the port counts only when it
  // is this installation's server (port_owner.h): another program that answers there
  // is never ready, makes a start fail at once and a stop fail while it holds the port.
  PortVerdict probe_port() const;
  bool port_ready() const;
  bool wait_until_ready(std::chrono::milliseconds limit) const;
  std::expected<void, std::string> restart() const;
  // Brings the server up when needed and calls `on_ready` once its port answers (not
  // at all when it does not); what the windows show then is the application's choice.
  void startup_server_task(const std::function<void()>& on_ready) const;
  EtatInitialisation start_if_needed(const std::function<EtatInitialisation()>& collect_state) const;

  const InstallLayout& layout() const { return layout_; }
  ProcessControl& processes() const { return processes_; }
  const ServerClock& clock() const { return clock_; }

 private:
  // Runs with the start lock held (starts within this shell are serialised).
  std::expected<void, std::string> start_unserialised() const;
  // Rounds ended so far in this process; a flow notes it as it begins.
  static std::uint64_t start_rounds_ended();
  // The outcome of the round that ended since `ended_before`, if one did (waiting for
  // one under way); else probe and, when closed, start and wait up to 15 s. The answer
  // is the readiness, or the start's failure.
  std::expected<bool, std::string> start_round(std::uint64_t ended_before) const;
  // Whose listener holds the port, once a connection to it has completed.
  PortVerdict judge_port() const;
  static void copy_missing_logos(const std::filesystem::path& from, const std::filesystem::path& to);

  const InstallLayout& layout_;
  ProcessControl& processes_;
  LineSink lines_;
  const ServerClock& clock_;
  AddedServerEnvironment added_environment_;
};

}  // namespace molavestra
