#pragma once
// A copy of each sound backup off the machine (USB disk, mounted NAS, network share),
// in the same time-stamped layout and kept by the same rule as the local backups.

#include "server/install_layout.h"
#include "server/server_supervisor.h"  // LineSink

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace molavestra {

struct ExternalCopy {
  enum class Outcome { not_configured, copied, failed };
  Outcome outcome = Outcome::not_configured;
  std::filesystem::path folder;  // copied: the copy's folder at the destination
  std::string reason;            // failed: why
};

// How long the destination may take to answer whether it is there before the copy is
// given up (an unplugged network share can otherwise hold a caller for minutes).
inline constexpr std::chrono::seconds kDestinationAnswerLimit{10};

// Copies the sound backup folder `made` (just made by the local backup) to the second
// destination set in the backup settings: under a temporary name, each file flushed,
// SQLite's quick check of the copy, then renamed to the backup's own name and pruned
// there with the local rule. Call it only after the local backup is made and reported:
// it never fails it. A missing, full or read-only destination is one line "[backup]
// copie externe impossible : {raison}" and nothing at the destination changes but the
// removal of what this copy made; success is "[backup] copie externe creee : {chemin}".
// Either way the outcome is recorded for the backup state. No destination set: nothing
// is done, no line.
ExternalCopy copy_backup_off_machine(const InstallLayout& layout, const std::filesystem::path& made,
                                     const LineSink& lines,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace molavestra
