#pragma once
// Capture of the whole X display for one display stream. Hands on a 4:2:0
// buffer with a monotonic timestamp for every changed frame, at most `fps`
// a second; repeats the last frame while the screen stands still (every
// 100 ms for its first second, then once a second); opens the stream again
// after it broke, with growing delays and a limit; keeps the desktop app's
// Ghost Cast window out of the picture; and stops old streams in the
// background while every new capture waits until those stops are done.
//
// Each capture keeps its state on one thread of its own; start, stop and
// setFrameHandler wait for it and must not be called from a frame handler.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/display/display_error.hpp"
#include "service/display/display_options.hpp"
#include "service/display/ghost_cast.hpp"
#include "service/display/video_frame.hpp"

namespace ombrel::display {

class CaptureStream;

// Thrown by start when the capture was stopped while it was opening.
class CaptureCancelled : public std::runtime_error {
 public:
  CaptureCancelled() : std::runtime_error("the capture was stopped while it started") {}
};

class DisplayCapture : public std::enable_shared_from_this<DisplayCapture> {
 public:
  using OnStop = std::function<void(DisplayError)>;

  struct Info {
    uint32_t displayID = 0;  // the X screen's root window
    int width = 0, height = 0;  // frame size
    int pixelWidth = 0, pixelHeight = 0;  // the screen's size
  };
  // Opens a stream of the screen with frames of at most the options'
  // `maxWidth` pixels across. Throws DisplayError, or CaptureCancelled once
  // `abandon` says the capture is being stopped (an opening that waits for a
  // person or a portal asks it at least ten times a second).
  using OpenStream = std::function<std::shared_ptr<CaptureStream>(const DisplayOptions& options, PixelFormat format,
                                                                  const std::function<bool()>& abandon)>;
  struct Settings {
    std::string display;  // empty: $DISPLAY
    PixelFormat format = PixelFormat::i420;
    // Where the screen comes from; unset: the X display above.
    OpenStream open;
  };

  // Repeat rules: ticks every 100 ms; a frame is repeated when more than 95 ms
  // passed since the last one for the first ten repeats, then more than 1 s.
  static constexpr uint64_t kRepeatTickNs = 100'000'000;
  static constexpr uint64_t kFastRepeatNs = 94'999'999;
  static constexpr uint64_t kSlowRepeatNs = 999'999'999;
  static constexpr int kFastRepeats = 10;
  // Restarts: after the n-th interruption wait n x 300 ms; the sixth without
  // 120 good frames in between ends the capture.
  static constexpr int kMaxRestarts = 5;
  static constexpr uint64_t kRestartStepNs = 300'000'000;
  static constexpr int kGoodFramesReset = 120;

  static std::shared_ptr<DisplayCapture> create(OnStop onStop, FrameHandler onFrame, Settings settings);
  static std::shared_ptr<DisplayCapture> create(OnStop onStop, FrameHandler onFrame = {});
  ~DisplayCapture();

  // Opens the stream (after earlier stops have settled) and starts delivering
  // frames. Throws DisplayError, or CaptureCancelled when stopped meanwhile.
  // Each capture is started once.
  Info start(const DisplayOptions& options);
  void setFrameHandler(FrameHandler onFrame);
  // Ends the capture; no onStop. Safe at any time and more than once.
  void stop();

  // Stops a stream in the background; settled() waits for every such stop.
  static void retire(std::shared_ptr<CaptureStream> stream);
  static void settled();

  // Fresh frames delivered so far (for tests and statistics).
  int captured() const;

 private:
  DisplayCapture(OnStop onStop, FrameHandler onFrame, Settings settings);
  struct Opened {
    std::shared_ptr<CaptureStream> stream;
    Info info;
  };
  Opened open();  // on the caller's thread
  void run();  // the capture thread
  void post(std::function<void()> work);
  void sync(std::function<void()> work);
  void install(std::shared_ptr<CaptureStream> stream, const ghost::Key& key);
  static ghost::Key ghostKey(CaptureStream& stream);
  void interrupted(const std::string& description, bool countIt);
  void deliver(std::shared_ptr<const VideoBuffer> buffer, uint64_t ns);
  void grabNow(uint64_t now);
  void tick(uint64_t now);

  const OnStop onStop_;
  const Settings settings_;

  // Set by stop and the destructor before they wait for the capture thread,
  // so that an opening in progress gives up.
  std::atomic<bool> abandoned_{false};
  mutable std::mutex lock_;  // guards work_ and quit_
  std::condition_variable done_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
  int wake_ = -1;
  std::thread thread_;

  // Owned by the capture thread.
  FrameHandler onFrame_;
  DisplayOptions options_;
  bool wanted_ = false;
  bool started_ = false;
  int restarts_ = 0;
  bool repeating_ = false;
  uint64_t nextRepeatTick_ = 0;
  std::shared_ptr<CaptureStream> stream_;
  std::optional<ghost::Key> applied_;
  std::vector<uint32_t> excluded_;
  uint64_t nextGhostTick_ = 0;
  std::shared_ptr<const VideoBuffer> last_;
  uint64_t lastSentNs_ = 0;
  int repeats_ = 0;
  int captured_ = 0;
  bool dirty_ = false;
  uint64_t lastGrabNs_ = 0;
  uint64_t nextPointerCheck_ = 0;
  std::optional<uint64_t> reopenAt_;
};

}  // namespace ombrel::display
