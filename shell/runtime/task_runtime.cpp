/*
 * Runs tasks on two asio thread pools and delays tasks with steady timers, each kept under a
 * numeric id in a shared map guarded by its mutex. Delayed tasks, cancel handles and the runtime
 * meet only through that map. It is reached by weak pointer, so a handle may outlive the runtime.
 */
#include "runtime/task_runtime.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <mutex>

namespace molavestra {

// A timer object is not safe to touch from two threads at once: every start, cancel
// and removal happens under the mutex.
struct TaskRuntime::Timers {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> pending;

  void cancel(std::uint64_t id) {
    const std::lock_guard lock(mutex);
    if (auto found = pending.find(id); found != pending.end()) {
      found->second->cancel();
      pending.erase(found);
    }
  }
  void cancel_all() {
    const std::lock_guard lock(mutex);
    for (auto& [id, timer] : pending) timer->cancel();
    pending.clear();
  }
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_workers)
    : workers_(workers), blocking_(blocking_workers), timers_(std::make_shared<Timers>()) {}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

TaskRuntime::CancelTimer TaskRuntime::spawn_after(std::chrono::steady_clock::duration delay,
                                                  std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(workers_, delay);
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(timers_->mutex);
    id = timers_->next++;
    timers_->pending.emplace(id, timer);
    std::weak_ptr<Timers> timers = timers_;
    timer->async_wait([timers, id, task = std::move(task)](const std::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      bool cancelled = true;
      if (auto held = timers.lock()) {
        const std::lock_guard held_lock(held->mutex);
        // Erasing under the lock settles the race with cancel: whichever removes the id first
        // wins. So a task cancelled after its timer fired, but before this line, never runs.
        cancelled = held->pending.erase(id) == 0;
      }
      if (!cancelled) task();
    });
  }
  return [timers = std::weak_ptr<Timers>(timers_), id] {
    if (auto held = timers.lock()) held->cancel(id);
  };
}

void TaskRuntime::join() {
  // Timers are cancelled first because a pending wait counts as work and would hold the worker
  // pool's join until it fired.
  timers_->cancel_all();
  workers_.join();
  blocking_.join();
}

}  // namespace molavestra
