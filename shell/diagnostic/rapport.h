#pragma once
// The diagnostic report: installation, writable folders, database, port and server
// process, checked in a fixed order, plus the tail of the server log.
//
// The builder takes its facts from `DiagnosticSources`, each asked at the moment of
// its check, so that the program can feed it the real layout and supervisor (and the
// server's fixed name, address and log file, which server/ defines) and tests can
// feed it fixed answers.

#include "diagnostic/verification.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace molavestra {

// One probe of the server's port.
struct PortAnswer {
  bool ecoute = false;                  // the server answers
  std::optional<std::string> occupant;  // another program answers in its place: the problem, for the user
};

struct DiagnosticSources {
  // The local server: its program (file in the bin folder and process name), its
  // address and the local URL.
  std::string server_program;
  std::string server_host;
  std::uint16_t server_port = 0;
  std::string local_url;
  // The DLLs shipped beside the server (the file watcher, the VC++ runtime): checked
  // where the server is a Windows program.
  bool check_server_dlls = false;

  std::function<std::optional<std::filesystem::path>()> bin_dir;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& bin)> install_root;
  std::function<std::filesystem::path()> data_dir;
  std::function<std::filesystem::path()> database_path;
  std::function<std::filesystem::path()> logs_dir;
  std::function<std::filesystem::path()> server_log_path;
  std::function<PortAnswer()> probe_port;
  std::function<bool()> process_running;
  // The write probe and the clock; empty means `tester_ecriture` and the local time.
  std::function<bool(const std::filesystem::path&)> write_probe;
  std::function<std::string()> timestamp;
};

// Local date and time, "%Y-%m-%d %H:%M:%S".
std::string local_timestamp();

RapportDiagnostic build_report(const DiagnosticSources& sources);

// The report for a person: one line per check with its mark, value and detail,
// then the errors, the warnings and the log tail.
std::string report_to_text(const RapportDiagnostic& report);

}  // namespace molavestra
