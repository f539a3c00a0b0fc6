#pragma once
// Waits for a condition that another thread or process brings about.
#include <chrono>
#include <thread>

namespace ombrel::testing {

// How long a test waits, unless it says otherwise, for something that should
// happen: generous, since the suite runs on busy machines. A wait that holds
// returns as soon as its condition does.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// True once `condition` holds, checked every 5 ms for at most `timeout`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace ombrel::testing
