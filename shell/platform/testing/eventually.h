#pragma once
// Waiting in a test for something another process or thread does, without a fixed pause.

#include <chrono>
#include <thread>

namespace molavestra::test {

// Asks `done` every 20 ms until it answers true or `limit` has passed; its last answer.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace molavestra::test
