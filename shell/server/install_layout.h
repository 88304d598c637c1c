#pragma once
// Where everything of the shell is: the read-only installation (bin, htdocs, seed
// database) and the writable machine-wide folders under the program-data root.
// Stateless: every call recomputes from the environment; nothing is created here.

#include "platform/layout_environment.h"
#include "platform/server_program.h"  // kServerProgramName

#include <filesystem>
#include <optional>

namespace molavestra {

class InstallLayout {
 public:
  explicit InstallLayout(const LayoutEnvironment& env = system_layout_environment()) : env_(&env) {}

  std::filesystem::path program_data_root() const;
  std::filesystem::path logs_dir() const;
  std::filesystem::path server_log_path() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path database_path() const;
  std::filesystem::path backups_dir() const;
  std::filesystem::path documents_dir() const;
  std::filesystem::path tmp_dir() const;
  std::filesystem::path logo_dir() const;

  // The folder holding the server program, searched anew on every call.
  std::optional<std::filesystem::path> bin_dir() const;

  static std::optional<std::filesystem::path> install_root(const std::filesystem::path& bin_dir);
  static std::filesystem::path seed_database_path(const std::filesystem::path& install_root);

  const LayoutEnvironment& environment() const { return *env_; }

 private:
  const LayoutEnvironment* env_;
};

}  // namespace molavestra
