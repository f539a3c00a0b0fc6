#pragma once
// A thread that runs posted work in order and serves one descriptor of its
// owner (an X connection, say): after every wake-up it calls the owner's
// `serve`, then sleeps until more work is posted, the descriptor is readable,
// or the owner's next deadline. Lives for the rest of the process.
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace ombrel::platform {

class PollThread {
 public:
  struct Owner {
    std::function<int()> descriptor;  // the descriptor to watch; -1 for none
    std::function<void()> serve;      // runs on the thread after each wake-up
    std::function<int()> timeoutMs;   // until the owner's next deadline; -1 for none
  };
  // Starts the thread, named `name`.
  PollThread(const std::string& name, Owner owner);
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  // Runs `work` on the thread, after the work posted before it.
  void post(std::function<void()> work);
  // The same, and waits for it (never from the thread itself).
  void postAndWait(std::function<void()> work);

 private:
  struct State;
  State* state_;
};

}  // namespace ombrel::platform
