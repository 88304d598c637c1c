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
  void open() { settle(open_); }
  // The program ends (or quits) first: nothing is to start any more.
  void cancel() { settle(cancelled_); }

  // Waits until opened, cancelled or `limit` passed (a page that never comes must not
  // keep the server down); false only when cancelled.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, limit, [this] { return open_ || cancelled_; });
    return !cancelled_;
  }

 private:
  void settle(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    opened_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  bool cancelled_ = false;
};

}  // namespace molavestra
