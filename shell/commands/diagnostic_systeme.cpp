/*
 * Fills a SourcesDiagnostic with lambdas that read paths from the supervisor's install layout and
 * ask the supervisor about its port and process. The lambdas keep raw pointers, so the supervisor
 * must outlive the sources returned.
 */
#include "commands/diagnostic_systeme.h"

namespace molavestra {

SourcesDiagnostic sources_systeme(const ServerSupervisor& supervisor) {
  const ServerSupervisor* s = &supervisor;
  const InstallLayout* layout = &supervisor.layout();
  SourcesDiagnostic sources;
  sources.bin_dir = [layout] { return layout->bin_dir(); };
  sources.install_root = [](const std::filesystem::path& bin) { return InstallLayout::install_root(bin); };
  sources.data_dir = [layout] { return layout->data_dir(); };
  sources.database_path = [layout] { return layout->database_path(); };
  sources.logs_dir = [layout] { return layout->logs_dir(); };
  sources.port_ready = [s] { return s->port_ready(); };
  sources.process_running = [s] { return s->is_process_running(); };
  return sources;
}

}  // namespace molavestra
