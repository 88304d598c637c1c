#pragma once
// Opened once the main window's web process asks for its first page; the server's start
// waits for it. On a two-core PC the server's start (the PHP master, its workers) and
// the web process's own start compete for the first second, and the splash page came
// later by the server's start; the application comes no later for it, since its
// navigation waits for the splash page's `initialiser` anyway.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace molavestra {

class FirstPageGate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      if (open_) return;
      open_ = true;
    }
    opened_.notify_all();
  }

  // True once opened; false when `limit` passed first (a page that never comes must not
  // keep the server down).
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace molavestra
