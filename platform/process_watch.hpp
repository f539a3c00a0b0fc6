#pragma once
// Watches that end the process in an orderly way: signals, the end of standard
// input and the exit of another process.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/runtime.hpp"

namespace ombrel::platform {

// Delivers each of `signals` on `queue`. The signals' default actions are
// replaced for the life of the watch.
class SignalWatch {
 public:
  SignalWatch(SerialQueue queue, const std::vector<int>& signals, std::function<void(int)> handler);

 private:
  void wait();
  asio::signal_set set_;
  std::function<void(int)> handler_;
};

// Watches a process by pid (pidfd_open); `onExit` runs on `queue` once it has
// exited. Returns null when the process cannot be watched (it no longer exists).
class ProcessExitWatch {
 public:
  static std::unique_ptr<ProcessExitWatch> start(SerialQueue queue, pid_t pid, std::function<void()> onExit);
  ~ProcessExitWatch();

 private:
  ProcessExitWatch(SerialQueue queue, int fd);
  asio::posix::stream_descriptor descriptor_;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no descriptor the program opens later takes their place. Call it first thing
// in main, before anything opens a descriptor. It remembers whether standard
// input was closed: the stdin watchdog then has nothing to watch.
void openStandardDescriptors();

// Moves standard input aside (a close-on-exec duplicate), points descriptor 0
// at /dev/null, and starts a thread that reads and discards the duplicate's
// bytes until end of file or an error, then calls `onEnd`. Returns false when
// standard input could not be duplicated or was closed when the program
// started (nothing is started then).
bool startStdinWatchdog(const char* threadName, std::function<void()> onEnd);

}  // namespace ombrel::platform
