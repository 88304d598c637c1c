#pragma once
// The three facts of the machine that the install layout depends on, behind an
// interface so that the layout rules can be tested with a fake.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

class LayoutEnvironment {
 public:
  virtual ~LayoutEnvironment() = default;
  // Value of an environment variable; absent when unset or not valid UTF-8.
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
  // Path of the running program.
  virtual std::expected<std::filesystem::path, std::string> program_path() const = 0;
  // True when a metadata query on the path succeeds (file or folder, links followed).
  virtual bool exists(const std::filesystem::path& path) const = 0;
};

// The real machine: the process environment, the program file (/proc/self/exe,
// GetModuleFileNameW) and a metadata query (stat, CreateFileW).
const LayoutEnvironment& system_layout_environment();

// Folder under which the program-data root lies when "PROGRAMDATA" is not set
// ("/var/lib" on Linux, C:\ProgramData on Windows).
std::filesystem::path default_program_data_base();

}  // namespace molavestra
