#pragma once
// A ServerClock for tests: its time moves only by what the supervisor asks for, at
// once. Each pause, each connection attempt and each watch of the port is written in a
// log ("pause 200ms", "connect 800ms", "watch 200ms"), which can be shared with a
// FakeProcessControl so that the order across them shows. A connection that does not complete costs its whole limit, as
// on a port that never completes one.

#include "server/server_clock.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace molavestra::test {

class RecordingServerClock final : public ServerClock {
 public:
  // Connections really attempted (a stand-in on the port answers), or none completing.
  enum class Connections { real, never_complete };

  explicit RecordingServerClock(Connections connections = Connections::real)
      : RecordingServerClock(connections, own_log_) {}
  RecordingServerClock(Connections connections, std::vector<std::string>& shared_log)
      : connections_(connections), log_(&shared_log) {}
  RecordingServerClock(const RecordingServerClock&) = delete;
  RecordingServerClock& operator=(const RecordingServerClock&) = delete;

  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  void pause(std::chrono::milliseconds length) const override {
    std::lock_guard lock(mutex_);
    log_->push_back("pause " + std::to_string(length.count()) + "ms");
    elapsed_ += length;
  }
  bool connects_within(std::chrono::milliseconds limit) const override {
    {
      std::lock_guard lock(mutex_);
      log_->push_back("connect " + std::to_string(limit.count()) + "ms");
    }
    const bool connected = connections_ == Connections::real && system_server_clock().connects_within(limit);
    if (!connected) {
      std::lock_guard lock(mutex_);
      elapsed_ += limit;
    }
    return connected;
  }

  // Written "watch 200ms". The port is tried once, at once: open, the watch ends there
  // without time passing; closed (or never completing), it lasts its whole length.
  bool pause_until_port_opens(std::chrono::milliseconds length) const override {
    {
      std::lock_guard lock(mutex_);
      log_->push_back("watch " + std::to_string(length.count()) + "ms");
    }
    using namespace std::chrono_literals;
    const bool opened = connections_ == Connections::real && system_server_clock().connects_within(50ms);
    if (!opened) {
      std::lock_guard lock(mutex_);
      elapsed_ += length;
    }
    return opened;
  }

  // The time the supervisor has spent by this clock.
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return *log_;
  }

 private:
  const Connections connections_;
  std::vector<std::string> own_log_;
  std::vector<std::string>* log_;
  mutable std::mutex mutex_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::chrono::milliseconds elapsed_{0};
};

}  // namespace molavestra::test
