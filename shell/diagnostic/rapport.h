#pragma once
// The diagnostic report: installation, writable folders, database, port and server
// process, checked in a fixed order, plus the tail of the server log.
//
// The builder takes its facts from `SourcesDiagnostic`, each asked at the moment of
// its check, so that the program can feed it the real layout and supervisor and
// tests can feed it fixed answers.

#include "diagnostic/verification.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace molavestra {

struct SourcesDiagnostic {
  std::function<std::optional<std::filesystem::path>()> bin_dir;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& bin)> install_root;
  std::function<std::filesystem::path()> data_dir;
  std::function<std::filesystem::path()> database_path;
  std::function<std::filesystem::path()> logs_dir;
  std::function<bool()> port_ready;
  std::function<bool()> process_running;
  // The write probe and the clock; empty means `tester_ecriture` and the local time.
  std::function<bool(const std::filesystem::path&)> write_probe;
  std::function<std::string()> horodatage;
};

// Local date and time, "%Y-%m-%d %H:%M:%S".
std::string horodatage_local();

RapportDiagnostic construire_rapport(const SourcesDiagnostic& sources);

// The report for a person: one line per check with its mark, value and detail,
// then the errors, the warnings and the log tail.
std::string rapport_en_texte(const RapportDiagnostic& rapport);

}  // namespace molavestra
