#pragma once
// A bound on how many pieces of one kind of work run at once: a worker takes
// a place before its heavy step and gives it back after; the others wait.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ombrel_desktop::packs {

class WorkLimit {
 public:
  explicit WorkLimit(size_t places) : free_(places == 0 ? 1 : places) {}

  class Place {
   public:
    explicit Place(WorkLimit& limit) : limit_(limit) {
      std::unique_lock guard(limit_.lock_);
      limit_.changed_.wait(guard, [&] { return limit_.free_ > 0; });
      --limit_.free_;
    }
    ~Place() {
      {
        std::lock_guard guard(limit_.lock_);
        ++limit_.free_;
      }
      limit_.changed_.notify_one();
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    WorkLimit& limit_;
  };

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  size_t free_;
};

}  // namespace ombrel_desktop::packs
