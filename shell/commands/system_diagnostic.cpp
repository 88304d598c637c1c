/*
 * Builds the DiagnosticSources for the real machine: constants of the server bundle plus lambdas
 * over the supervisor and its install layout. The lambdas capture raw pointers, so the supervisor
 * must outlive the sources.
 */
#include "commands/system_diagnostic.h"

#include "platform/server_bundle.h"

namespace molavestra {

DiagnosticSources system_diagnostic_sources(const ServerSupervisor& supervisor) {
  const ServerSupervisor* s = &supervisor;
  const InstallLayout* layout = &supervisor.layout();
  DiagnosticSources sources;
  sources.server_program = kServerProgramName;
  sources.server_host = SERVER_HOST;
  sources.server_port = SERVER_PORT;
  sources.local_url = kLocalUrl;
  sources.check_server_dlls = kCheckServerDlls;
  sources.bin_dir = [layout] { return layout->bin_dir(); };
  sources.install_root = [](const std::filesystem::path& bin) { return InstallLayout::install_root(bin); };
  sources.data_dir = [layout] { return layout->data_dir(); };
  sources.database_path = [layout] { return layout->database_path(); };
  sources.logs_dir = [layout] { return layout->logs_dir(); };
  sources.server_log_path = [layout] { return layout->server_log_path(); };
  // Maps the supervisor's verdict. ecoute is true only when the holder is ours. The problem text
  // becomes occupant only when a foreign program holds the port, and any other holder leaves
  // occupant at PortAnswer's default.
  sources.probe_port = [s] {
    const PortVerdict verdict = s->probe_port();
    PortAnswer answer;
    answer.ecoute = verdict.holder == PortHolder::ours;
    if (verdict.holder == PortHolder::foreign) answer.occupant = verdict.problem;
    return answer;
  };
  sources.process_running = [s] { return s->is_process_running(); };
  return sources;
}

}  // namespace molavestra
