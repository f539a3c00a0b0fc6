#include "app/core/ipc/events.hpp"

#include <vector>

namespace ombrel_desktop::ipc {

uint64_t Events::subscribe(std::string window, Deliver deliver) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_++;
  subscribers_[id] = {std::move(window), std::move(deliver)};
  return id;
}

void Events::unsubscribe(uint64_t id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

std::size_t Events::emit(const std::string& window, const std::string& name, const Json& payload) {
  // Delivered outside the lock, so a slow page never holds up subscribing.
  std::vector<Deliver> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_)
      if (subscriber.window == window) targets.push_back(subscriber.deliver);
  }
  for (const auto& deliver : targets) deliver(name, payload);
  return targets.size();
}

bool Events::hasWindow(const std::string& window) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, subscriber] : subscribers_)
    if (subscriber.window == window) return true;
  return false;
}

Events& events() {
  static Events hub;
  return hub;
}

}  // namespace ombrel_desktop::ipc
