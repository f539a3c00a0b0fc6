#pragma once
// The sync worker: one thread ("Ombrel tmux sync") with a single-threaded
// Asio runtime that runs the sync host and rebuilds it whenever it ends,
// after 1 s, doubling to 30 s, back to 1 s after a run of 60 s or more. A
// stop ends it at once, also during the delay.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "terminal/sync/host.hpp"

namespace ombrel_tmux_sync::macos {

// The stop signal shared by the slot (sender) and the worker thread.
class StopSignal {
 public:
  void stop();
  bool stopped();
  // The runtime the worker is running now; stop() stops it.
  void attach(boost::asio::io_context* context);

 private:
  std::mutex lock_;
  bool stopped_ = false;
  boost::asio::io_context* context_ = nullptr;
};

struct Timing {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  std::chrono::milliseconds reset_after{60000};
};

// The next restart delay after a run that lasted `ran` with `delay` before.
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::steady_clock::duration ran,
                                     const Timing& timing = {});

// Where the worker's error lines go (standard error through ombrel::log
// unless given).
using Reporter = std::function<void(const std::string& line)>;

// The worker thread's body.
void serve(const host::Config& config, std::filesystem::path control_socket, std::shared_ptr<StopSignal> stop,
           Timing timing = {}, std::function<void(const host::RunInfo&)> started = {}, Reporter reporter = {});

// The process's sync state directory, fixed on first use.
const std::filesystem::path& state();

}  // namespace ombrel_tmux_sync::macos
