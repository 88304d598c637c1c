#pragma once
// A LayoutEnvironment for tests: chosen variables and program path; existence is
// either a chosen set of paths or the real file system. Records every existence query.

#include "platform/layout_environment.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace molavestra::test {

class FakeLayoutEnvironment final : public LayoutEnvironment {
 public:
  std::map<std::string, std::string, std::less<>> variables;
  std::expected<std::filesystem::path, std::string> program = std::unexpected(std::string("program path unavailable"));
  bool real_file_system = false;            // true: exists() asks the real file system
  std::set<std::filesystem::path> present;  // used when real_file_system is false

  std::optional<std::string> lookup(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::filesystem::path, std::string> program_path() const override { return program; }
  bool exists(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    queried_.push_back(path);
    if (real_file_system) return system_layout_environment().exists(path);
    return present.contains(path);
  }

  void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    variables[name] = value;
  }
  void unset(const std::string& name) {
    std::lock_guard lock(mutex_);
    variables.erase(name);
  }
  std::vector<std::filesystem::path> take_queries() {
    std::lock_guard lock(mutex_);
    return std::exchange(queried_, {});
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::filesystem::path> queried_;
};

}  // namespace molavestra::test
