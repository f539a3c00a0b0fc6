// Display streaming to headless Chromium as the headset, figures printed:
//   start to the first decoded frame (10 runs, 1280x720),
//   1920x1080 at 60 fps with x264: frames decoded per second and the sender's CPU,
//   glass-to-glass latency: every frame carries its wall-clock time painted as
//   blocks into the picture, which the page reads back from each decoded frame.
// Run by hand: build/bin/bench-display-stream [seconds]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "service/display/display_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel;
using namespace ombrel::display;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 16, kBits = 44;

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Frames at a fixed rate with the time of their making painted in the top rows.
class ClockSource : public StreamSource {
 public:
  ClockSource(int width, int height, int fps) : width_(width), height_(height), fps_(fps) {}
  ~ClockSource() override { stop(); }
  Info start(const DisplayOptions&) override {
    thread_ = std::thread([this] { run(); });
    return {1, width_, height_, width_, height_};
  }
  void setFrameHandler(FrameHandler handler) override {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
  }
  void stop() override {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (int n = 0;; ++n) {
      auto buffer = std::make_shared<VideoBuffer>(PixelFormat::i420, width_, height_);
      std::memset(buffer->y(), 60, static_cast<size_t>(buffer->strideY()) * height_);
      std::memset(buffer->u(), 128, static_cast<size_t>(buffer->strideU()) * buffer->chromaHeight());
      std::memset(buffer->v(), 128, static_cast<size_t>(buffer->strideV()) * buffer->chromaHeight());
      // A moving bar, so every frame differs.
      int bar = (n * 8) % width_;
      for (int y = kBlock * 2; y < height_; ++y) std::memset(buffer->y() + y * buffer->strideY() + bar, 220, std::min(32, width_ - bar));
      auto stamp = static_cast<uint64_t>(wallMs());
      for (int bit = 0; bit < kBits; ++bit) {
        uint8_t value = (stamp >> bit) & 1 ? 235 : 16;
        for (int y = 0; y < kBlock; ++y) std::memset(buffer->y() + y * buffer->strideY() + bit * kBlock, value, kBlock);
      }
      FrameHandler handler;
      {
        std::lock_guard guard(lock_);
        if (stop_) return;
        handler = handler_;
      }
      if (handler) handler(buffer, monotonicNs());
      next += std::chrono::nanoseconds(1'000'000'000 / fps_);
      std::unique_lock guard(lock_);
      if (wake_.wait_until(guard, next, [this] { return stop_; })) return;
    }
  }

  int width_, height_, fps_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  FrameHandler handler_;
  std::thread thread_;
};

class NoInput : public StreamInput {
 public:
  bool permitted() override { return false; }
  void setDisplay(uint32_t) override {}
  std::optional<std::string> handle(const json&) override { return std::nullopt; }
  void release() override {}
  std::optional<Hover> hover(const Hover& h) override { return h; }
  std::optional<Hover> advance(int64_t) override { return std::nullopt; }
  void resetOrder() override {}
  void useCursorOwnership(bool) override {}
  std::optional<std::string> cursorOwner() override { return std::nullopt; }
};

struct Link {
  std::mutex lock;
  std::vector<json> messages;
};

// One stream to the browser; returns the wall time of "start".
struct Stream {
  Link link;
  std::shared_ptr<DisplaySession> session;
  double startedAt = 0;

  Stream(testing::BrowserHarness& browser, int width, int height, int fps) {
    DisplaySession::Parts parts;
    parts.makeSource = [=](StreamSource::OnStop) { return std::make_shared<ClockSource>(width, height, fps); };
    parts.input = std::make_shared<NoInput>();
    session = DisplaySession::create("bench", parts, nullptr);
    session->attach([this](const json& m) {
      std::lock_guard guard(link.lock);
      link.messages.push_back(m);
    });
    startedAt = wallMs();
    session->handle({{"type", "start"}, {"codecs", {"H264"}}, {"fps", fps}, {"max_width", width}, {"max_bitrate", 30'000'000}});
    json offer;
    testing::eventually([&] { return !(offer = find("offer")).is_null(); }, 10s);
    if (offer.is_null()) throw std::runtime_error("no offer");
    auto answer = browser.answer(offer["sdp"], {"H264/42e0"});
    session->handle({{"type", "answer"}, {"sdp", answer}});
    size_t seen = 0;
    testing::eventually(
        [&] {
          std::vector<json> candidates;
          {
            std::lock_guard guard(link.lock);
            for (; seen < link.messages.size(); ++seen) {
              if (link.messages[seen].value("type", "") == "candidate") candidates.push_back(link.messages[seen]);
            }
          }
          for (auto& c : candidates) browser.addCandidate(c["candidate"], c["mid"], c["index"]);
          return browser.frames()["count"].get<int>() > 0;
        },
        20s);
  }
  ~Stream() { session->closeNow(); }
  json find(const std::string& type) {
    std::lock_guard guard(link.lock);
    for (auto& m : link.messages) {
      if (m.value("type", "") == type) return m;
    }
    return nullptr;
  }
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

double framesDecoded(testing::BrowserHarness& browser) {
  for (auto& entry : browser.stats()) {
    if (entry.value("type", "") == "inbound-rtp" && entry.value("kind", "") == "video") {
      return entry.value("framesDecoded", 0.0);
    }
  }
  return 0;
}

// Installed in the peer page: reads the painted time of every decoded frame.
constexpr const char* kReader = R"JS((() => {
  const peer = window.peer;
  const canvas = document.createElement('canvas');
  canvas.width = 44 * 16; canvas.height = 16;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  window.latencies = [];
  peer.onFrame = () => {
    const now = performance.timeOrigin + performance.now();
    g.drawImage(peer.video, 0, 0, 44 * 16, 16, 0, 0, 44 * 16, 16);
    const row = g.getImageData(0, 8, 44 * 16, 1).data;
    let stamp = 0;
    for (let bit = 43; bit >= 0; bit--) stamp = stamp * 2 + (row[(bit * 16 + 8) * 4] > 128 ? 1 : 0);
    window.latencies.push(now - stamp);
  };
  return true;
})())JS";

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (auto what = testing::BrowserHarness::missing(); !what.empty()) {
    std::fprintf(stderr, "bench-display-stream: no %s\n", what.c_str());
    return 1;
  }
  testing::BrowserHarness browser;

  std::vector<double> starts;
  for (int run = 0; run < 10; ++run) {
    Stream stream(browser, 1280, 720, 30);
    double first = browser.frames()["firstAt"].get<double>();
    if (first > 0) starts.push_back(first - stream.startedAt);
    browser.closePeer();
  }
  std::printf("start to first decoded frame in Chromium (1280x720, %zu runs): p50 %.0f ms, max %.0f ms\n", starts.size(),
              percentile(starts, 0.5), percentile(starts, 1.0));

  {
    Stream stream(browser, 1920, 1080, 60);
    browser.evaluate(kReader, "peer");
    std::this_thread::sleep_for(2s);  // past the first keyframe and the bitrate ramp
    browser.evaluate("window.latencies = [], true", "peer");
    double decoded0 = framesDecoded(browser), cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double decoded = framesDecoded(browser) - decoded0, cpu = cpuSeconds() - cpu0;
    auto latencies = browser.evaluate("window.latencies", "peer").get<std::vector<double>>();
    std::printf("1920x1080 at 60 fps, H.264 (x264) to Chromium over %.0f s: %.1f frames decoded/s, sender CPU %.2f cores\n",
                elapsed, decoded / elapsed, cpu / elapsed);
    std::printf("glass-to-glass (painted clock read back from %zu decoded frames): p50 %.1f ms, p95 %.1f ms\n",
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95));
    browser.closePeer();
  }
  return 0;
}
