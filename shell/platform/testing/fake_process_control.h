#pragma once
// A ProcessControl that starts and kills nothing: it answers what the test chose and
// logs each call ("is_running <name>", "kill_all <name>", "spawn_detached <program>"),
// for failures the real machine cannot be made to show. The log can be shared with
// other fakes, so that the order across them shows.

#include "platform/process_control.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <string>
#include <vector>

namespace molavestra::test {

class FakeProcessControl final : public ProcessControl {
 public:
  FakeProcessControl() : log_(&own_log_) {}
  explicit FakeProcessControl(std::vector<std::string>& shared_log) : log_(&shared_log) {}
  FakeProcessControl(const FakeProcessControl&) = delete;
  FakeProcessControl& operator=(const FakeProcessControl&) = delete;

  std::expected<bool, std::string> running = false;  // what is_running answers
  std::expected<void, KillFailure> kill = {};        // what kill_all answers
  // What listeners_on answers (nothing listens, by default).
  std::expected<std::vector<PortListener>, std::string> listeners = std::vector<PortListener>{};
  // What spawn_detached answers (a start that the system refuses, by default).
  std::expected<void, std::string> spawn = std::unexpected(std::string("not available in this fake"));

  const std::vector<std::string>& calls() const { return *log_; }
  long spawns() const {
    return static_cast<long>(
        std::ranges::count_if(*log_, [](const std::string& call) { return call.starts_with("spawn_detached "); }));
  }

  std::expected<bool, std::string> is_running(std::string_view name) override {
    log_->push_back("is_running " + std::string(name));
    return running;
  }
  std::expected<void, KillFailure> kill_all(std::string_view name) override {
    log_->push_back("kill_all " + std::string(name));
    return kill;
  }
  // Not logged: it is asked only when something answers on the port, which a test
  // with this fake does not decide.
  std::expected<std::vector<PortListener>, std::string> listeners_on(std::uint16_t,
                                                                     const std::filesystem::path&) override {
    return listeners;
  }
  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path&) override {
    return std::unexpected(std::string("not available in this fake"));
  }
  std::expected<void, std::string> spawn_detached(const SpawnRequest& request) override {
    log_->push_back("spawn_detached " + utf8_from_path(request.program));
    return spawn;
  }

 private:
  std::vector<std::string> own_log_;
  std::vector<std::string>* log_;
};

}  // namespace molavestra::test
