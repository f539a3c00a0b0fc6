#pragma once
// A small set of run loops of one thread each. Work given to one loop runs on
// its thread alone: the sockets, timers and handlers of a busy connection
// placed on a loop never hop between threads, and need no strand.
#include <boost/asio.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::platform {

class ThreadLoops {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // One loop's executor for as long as the lease lives; loops with the fewest
  // leases are chosen first.
  class Lease {
   public:
    Lease() = default;
    Lease(Executor executor, std::shared_ptr<std::atomic<int>> load) : executor_(std::move(executor)), load_(std::move(load)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (load_) --*load_;
    }
    const Executor& executor() const { return *executor_; }

   private:
    std::optional<Executor> executor_;
    std::shared_ptr<std::atomic<int>> load_;
  };

  // `count` loops whose threads carry `name` (cut to 15 characters by the system).
  ThreadLoops(unsigned count, std::string name);
  // Process-wide loops are never destroyed; others stop and join their threads.
  ~ThreadLoops();

  Lease lease();
  unsigned size() const { return static_cast<unsigned>(loops_.size()); }

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
};

// The loops of link relay connections ("ombrel.link.peer"): one per two
// processors, between 2 and 4.
ThreadLoops& relayLoops();

}  // namespace ombrel::platform
