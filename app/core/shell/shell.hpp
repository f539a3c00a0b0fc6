#pragma once
// The app's event loop on the main thread: other threads ask it to end, or
// hand it work to run there.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace ombrel_desktop {

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the loop until an exit is asked for; returns the asked status. An
  // exit asked for before the loop runs ends it as soon as it starts.
  int run();

  // Ends the loop with `status`; callable from any thread, the first call wins.
  void requestExit(int status);

  // Runs `work` on the main thread soon; callable from any thread.
  void post(std::function<void()> work);

  // Whether the caller runs on the loop's thread (the one that made the shell).
  bool onMainThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel_desktop
