#include "service/display/display_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "service/display/screen_grabber.hpp"

namespace ombrel::display {

namespace {

std::mutex& stopLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::vector<std::shared_future<void>>& stopping() {
  static auto* list = new std::vector<std::shared_future<void>>();
  return *list;
}

}  // namespace

void DisplayCapture::retire(std::shared_ptr<CaptureStream> stream) {
  if (!stream) return;
  auto task = std::async(std::launch::async, [stream = std::move(stream)]() mutable { stream.reset(); }).share();
  std::lock_guard guard(stopLock());
  stopping().push_back(std::move(task));
}

void DisplayCapture::settled() {
  std::vector<std::shared_future<void>> tasks;
  {
    std::lock_guard guard(stopLock());
    tasks.swap(stopping());
  }
  for (auto& task : tasks) task.wait();
}

std::shared_ptr<DisplayCapture> DisplayCapture::create(OnStop onStop, FrameHandler onFrame, Settings settings) {
  return std::shared_ptr<DisplayCapture>(new DisplayCapture(std::move(onStop), std::move(onFrame), std::move(settings)));
}

std::shared_ptr<DisplayCapture> DisplayCapture::create(OnStop onStop, FrameHandler onFrame) {
  return create(std::move(onStop), std::move(onFrame), Settings());
}

DisplayCapture::DisplayCapture(OnStop onStop, FrameHandler onFrame, Settings settings)
    : onStop_(std::move(onStop)), settings_(std::move(settings)), onFrame_(std::move(onFrame)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

DisplayCapture::~DisplayCapture() {
  abandoned_ = true;
  {
    std::lock_guard guard(lock_);
    quit_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // dropped from its own frame handler: the loop ends on its own
  } else {
    thread_.join();
    ::close(wake_);
  }
  retire(std::move(stream_));
}

void DisplayCapture::post(std::function<void()> work) {
  {
    std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void DisplayCapture::sync(std::function<void()> work) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr failure;
  post([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard guard(m);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock guard(m);
  cv.wait(guard, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
}

int DisplayCapture::captured() const {
  int value = 0;
  const_cast<DisplayCapture*>(this)->sync([&] { value = captured_; });
  return value;
}

DisplayCapture::Opened DisplayCapture::open() {
  settled();
  std::shared_ptr<CaptureStream> stream =
      settings_.open ? settings_.open(options_, settings_.format, [this] { return abandoned_.load(); })
                     : std::make_shared<ScreenGrabber>(settings_.display, options_.maxWidth, settings_.format);
  Info info{stream->displayID(), stream->width(), stream->height(), stream->pixelWidth(), stream->pixelHeight()};
  return {std::move(stream), info};
}

DisplayCapture::Info DisplayCapture::start(const DisplayOptions& options) {
  sync([&] {
    if (started_) throw std::logic_error("a display capture is started once");
    started_ = true;
    options_ = options;
    wanted_ = true;
  });
  Opened opened = open();  // options_ is only written by the sync above
  ghost::Key key = ghostKey(*opened.stream);
  bool cancelled = false;
  sync([&] {
    if (!wanted_) {
      cancelled = true;
      return;
    }
    install(opened.stream, key);
    repeating_ = true;
    nextRepeatTick_ = monotonicNs() + kRepeatTickNs;
  });
  if (cancelled) {
    retire(std::move(opened.stream));
    throw CaptureCancelled();
  }
  return opened.info;
}

void DisplayCapture::setFrameHandler(FrameHandler onFrame) {
  sync([&] { onFrame_ = std::move(onFrame); });
}

void DisplayCapture::stop() {
  abandoned_ = true;
  sync([&] {
    wanted_ = false;
    repeating_ = false;
    last_.reset();
    applied_.reset();
    excluded_.clear();
    reopenAt_.reset();
    retire(std::move(stream_));
  });
}

ghost::Key DisplayCapture::ghostKey(CaptureStream& stream) {
  // Without X there are no windows to read: nothing is cut out.
  auto* x = stream.connection();
  return x ? ghost::key(*x) : ghost::Key{};
}

void DisplayCapture::install(std::shared_ptr<CaptureStream> stream, const ghost::Key& key) {
  uint64_t now = monotonicNs();
  stream_ = std::move(stream);
  applied_ = key;
  excluded_ = ghost::excluded(key);
  nextGhostTick_ = now + ghost::kIntervalNs;
  nextPointerCheck_ = now;
  dirty_ = true;  // the first frame right away
  lastGrabNs_ = 0;
}

void DisplayCapture::interrupted(const std::string& description, bool countIt) {
  retire(std::move(stream_));
  applied_.reset();
  excluded_.clear();
  if (!wanted_) return;
  if (countIt) {
    ++restarts_;
    if (restarts_ > kMaxRestarts) {
      wanted_ = false;
      onStop_(DisplayError::failed("Screen capture stopped: " + description));
      return;
    }
    log("display capture interrupted (" + description + "); restarting, attempt " + std::to_string(restarts_));
    reopenAt_ = monotonicNs() + static_cast<uint64_t>(restarts_) * kRestartStepNs;
  } else {
    reopenAt_ = monotonicNs();
  }
}

void DisplayCapture::deliver(std::shared_ptr<const VideoBuffer> buffer, uint64_t ns) {
  lastSentNs_ = monotonicNs();
  if (onFrame_) onFrame_(std::move(buffer), ns);
}

void DisplayCapture::grabNow(uint64_t now) {
  dirty_ = false;
  lastGrabNs_ = now;
  std::vector<x11::Rect> hide;
  if (!excluded_.empty() && stream_->connection()) hide = ghost::hiddenAreas(*stream_->connection(), excluded_);
  auto buffer = stream_->grab(hide);
  if (!buffer) return;  // a broken connection is noticed by the loop
  last_ = buffer;
  repeats_ = 0;
  if (++captured_ % kGoodFramesReset == 0) restarts_ = 0;
  deliver(std::move(buffer), monotonicNs());
}

void DisplayCapture::tick(uint64_t now) {
  if (!last_) return;
  uint64_t gap = now - std::min(now, lastSentNs_);
  uint64_t threshold = repeats_ < kFastRepeats ? kFastRepeatNs : kSlowRepeatNs;
  if (gap <= threshold) return;
  ++repeats_;
  deliver(last_, monotonicNs());
}

void DisplayCapture::run() {
  setThreadName("ombrel.display.capture");
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard guard(lock_);
      if (quit_) return;
      work.swap(work_);
    }
    for (auto& item : work) item();

    uint64_t now = monotonicNs();
    const uint64_t interval = 1'000'000'000ull / static_cast<uint64_t>(std::max<int64_t>(options_.fps, 1));
    if (stream_) {
      auto events = stream_->drain();
      if (stream_->broken()) {
        interrupted(stream_->brokenReason(), true);
      } else if (events.resized) {
        interrupted("the screen changed its size", false);
      } else {
        dirty_ = dirty_ || events.damaged || events.cursorChanged;
        if (now >= nextGhostTick_) {
          ghost::Key key = ghostKey(*stream_);
          if (!applied_ || key != *applied_) {
            applied_ = key;
            excluded_ = ghost::excluded(key);
            dirty_ = true;
          }
          nextGhostTick_ = now + ghost::kIntervalNs;
        }
        if (!dirty_ && now >= nextPointerCheck_) {
          dirty_ = stream_->pointerMoved();
          nextPointerCheck_ = now + interval;
        }
        if (dirty_ && now >= lastGrabNs_ + interval) grabNow(now);
        if (stream_ && stream_->broken()) interrupted(stream_->brokenReason(), true);
      }
    }
    now = monotonicNs();
    if (repeating_ && now >= nextRepeatTick_) {
      tick(now);
      while (nextRepeatTick_ <= now) nextRepeatTick_ += kRepeatTickNs;
    }
    if (reopenAt_ && now >= *reopenAt_) {
      reopenAt_.reset();
      if (wanted_ && !stream_) {
        try {
          Opened opened = open();
          install(opened.stream, ghostKey(*opened.stream));
        } catch (const CaptureCancelled&) {
          // Being stopped: stop() ends the capture.
        } catch (const DisplayError& error) {
          if (std::exchange(wanted_, false)) onStop_(error);
        } catch (const std::exception& error) {
          if (std::exchange(wanted_, false)) onStop_(DisplayError::failed(error.what()));
        }
      }
    }

    // Sleep until the next thing is due, the server writes, or work arrives.
    now = monotonicNs();
    uint64_t until = now + 1'000'000'000ull;
    if (repeating_) until = std::min(until, nextRepeatTick_);
    if (reopenAt_) until = std::min(until, *reopenAt_);
    if (stream_) {
      until = std::min({until, nextGhostTick_, dirty_ ? lastGrabNs_ + interval : nextPointerCheck_});
      auto events = stream_->drain();  // replies above may have queued events
      if (events.damaged || events.cursorChanged) {
        dirty_ = true;
        until = std::min(until, lastGrabNs_ + interval);
      }
      if (events.resized) {
        interrupted("the screen changed its size", false);
        until = now;
      }
    }
    int timeoutMs = until <= now ? 0 : static_cast<int>((until - now + 999'999) / 1'000'000);
    pollfd fds[2] = {{wake_, POLLIN, 0}, {stream_ ? stream_->fd() : -1, POLLIN, 0}};
    ::poll(fds, stream_ ? 2 : 1, timeoutMs);
    uint64_t drained;
    while (::read(wake_, &drained, sizeof drained) > 0) {
    }
  }
}

}  // namespace ombrel::display
