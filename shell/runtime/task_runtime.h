#pragma once
// The shell's async runtime: a small pool of worker threads for the tasks that
// wait on the server (probes, starts, restarts, the quit sequence), and a separate
// pool for blocking work such as the backup copy, so that a long copy never starves
// the probes.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace molavestra {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 4, std::size_t blocking_workers = 2);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a worker thread; returns at once.
  void spawn(std::function<void()> task);

  // Runs `work` on a blocking worker; the future carries its result, or the
  // exception that ended it.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = job->get_future();
    asio::post(blocking_, [job] { (*job)(); });
    return result;
  }

  // Runs `task` on a worker once `delay` has passed (a timer wait: no thread waits).
  // The answer cancels the timer while it has not fired; it may outlive the runtime.
  using CancelTimer = std::function<void()>;
  CancelTimer spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Cancels the timers still pending, then waits for every task spawned so far (tests
  // and orderly shutdown).
  void join();

 private:
  struct Timers;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace molavestra
