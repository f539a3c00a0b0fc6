#pragma once
// Process-wide objects that tests may replace one after another: every one
// made is kept for the rest of the process (a caller of the moment it was
// replaced may still use it), held where a leak checker finds it.
#include <memory>
#include <mutex>
#include <vector>

namespace ombrel::service {

template <class T>
T* keptForProcess(std::shared_ptr<T> object) {
  static auto* lock = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<T>>;
  std::lock_guard guard(*lock);
  kept->push_back(object);
  return object.get();
}

}  // namespace ombrel::service
