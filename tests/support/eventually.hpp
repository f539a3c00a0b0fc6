#pragma once
// Waits for a condition that another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace ombrel::testing {

// True once `condition` holds, checked every 5 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace ombrel::testing
