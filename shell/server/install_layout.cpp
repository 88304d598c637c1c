#include "server/install_layout.h"

#include "platform/utf8_path.h"

namespace molavestra {
namespace fs = std::filesystem;

fs::path InstallLayout::program_data_root() const {
  // Present but empty is used as is: the root is then relative to the current folder.
  auto base = env_->lookup("PROGRAMDATA");
  fs::path root = base ? path_from_utf8(*base) : default_program_data_base();
  return root / "MolavestraViza";
}

fs::path InstallLayout::logs_dir() const { return program_data_root() / "logs"; }
fs::path InstallLayout::server_log_path() const { return logs_dir() / "frankenphp.log"; }
fs::path InstallLayout::data_dir() const { return program_data_root() / "data"; }
fs::path InstallLayout::database_path() const { return data_dir() / "molavestra.db"; }
fs::path InstallLayout::backups_dir() const { return program_data_root() / "backups"; }
fs::path InstallLayout::documents_dir() const { return program_data_root() / "documents"; }
fs::path InstallLayout::tmp_dir() const { return program_data_root() / "tmp"; }
fs::path InstallLayout::logo_dir() const { return program_data_root() / "logo"; }

std::optional<fs::path> InstallLayout::bin_dir() const {
  const fs::path program = path_from_utf8(kServerProgramName);
  if (auto override_dir = env_->lookup("MOLAVESTRA_BIN_DIR")) {
    fs::path dir = path_from_utf8(*override_dir);
    if (env_->exists(dir / program)) return dir;
  }

  auto self = env_->program_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  const fs::path program_dir = self->parent_path();

  // Where an installer puts resources taken from above the project folder.
  for (const fs::path& candidate :
       {program_dir / "_up_" / "_up_" / "bin", program_dir / "_up_" / "bin", program_dir / "bin"}) {
    if (env_->exists(candidate / program)) return candidate;
  }

  // A development or portable copy: a bin folder beside some ancestor.
  for (fs::path folder = program_dir; !folder.empty(); folder = folder.parent_path()) {
    const fs::path candidate = folder / "bin";
    if (env_->exists(candidate / program)) return candidate;
    if (folder.parent_path() == folder) break;  // the root
  }
  return std::nullopt;
}

std::optional<fs::path> InstallLayout::install_root(const fs::path& bin_dir) {
  // "/opt/x/bin/" names the same folder as "/opt/x/bin".
  const fs::path folder = bin_dir.has_filename() || !bin_dir.has_relative_path() ? bin_dir : bin_dir.parent_path();
  // A root (or nothing) has no parent; a bare relative name has the current folder,
  // written as the empty path so that joins stay relative.
  if (!folder.has_relative_path()) return std::nullopt;
  return folder.parent_path();
}

fs::path InstallLayout::seed_database_path(const fs::path& install_root) {
  return install_root / "htdocs" / "app" / "db" / "molavestra.db";
}

}  // namespace molavestra
