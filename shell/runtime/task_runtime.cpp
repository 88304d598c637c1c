#include "runtime/task_runtime.h"

namespace molavestra {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_workers)
    : workers_(workers), blocking_(blocking_workers) {}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

void TaskRuntime::join() {
  workers_.join();
  blocking_.join();
}

}  // namespace molavestra
