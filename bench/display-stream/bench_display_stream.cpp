// Display streaming of a real X screen (a private 1920x1080 Xvfb whose
// content moves every frame) through the display capture to headless Chromium
// as the headset, figures printed:
//   start to the first decoded frame (5 runs, 1280x720),
//   1920x1080 at 60 fps with x264: frames decoded per second by Chromium, the
//   sender's CPU, and glass-to-glass latency (the painter draws its wall-clock
//   time as blocks into the screen, and the page reads it back from each
//   decoded frame),
// beside FFmpeg's x11grab + libx264 (ultrafast, zerolatency) on the same screen
// in the same run: its packets per second and capture-to-packet time (FFmpeg
// has no WebRTC sender, so nothing of it reaches Chromium). Three rounds, ours
// and FFmpeg interleaved, then min/median/max beside the goals.
// Run by hand: build/bin/bench-display-stream [seconds per run=8]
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

#include "bench/support/ffmpeg_x11grab.hpp"
#include "bench/support/figures.hpp"
#include "bench/support/moving_screen.hpp"
#include "service/display/capture_source.hpp"
#include "service/display/display_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel;
using namespace ombrel::display;
using ombrel::bench::percentile;
using ombrel::bench::spread;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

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

  Stream(testing::BrowserHarness& browser, const std::string& display, int width, int fps) {
    DisplaySession::Parts parts;
    parts.makeSource = displayCaptureSource(display);
    parts.input = std::make_shared<NoInput>();
    session = DisplaySession::create("bench", parts, nullptr);
    session->attach([this](const json& m) {
      std::lock_guard guard(link.lock);
      link.messages.push_back(m);
    });
    startedAt = bench::MovingScreen::wallMs();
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
  double seconds = argc > 1 ? std::atof(argv[1]) : 8;
  if (auto what = testing::BrowserHarness::missing(); !what.empty()) {
    std::fprintf(stderr, "bench-display-stream: no %s\n", what.c_str());
    return 1;
  }
  testing::XDisplay x(testing::XDisplay::Options{1920, 1080, false});
  bench::MovingScreen painter(x.name(), 1920, 1080);
  testing::BrowserHarness browser;

  std::vector<double> starts;
  for (int run = 0; run < 5; ++run) {
    Stream stream(browser, x.name(), 1280, 30);
    double first = browser.frames()["firstAt"].get<double>();
    if (first > 0) starts.push_back(first - stream.startedAt);
    browser.closePeer();
  }
  std::printf("start to first decoded frame in Chromium (X capture scaled to 1280x720, %zu runs): p50 %.0f ms, max %.0f ms\n",
              starts.size(), percentile(starts, 0.5), percentile(starts, 1.0));

  std::vector<double> fps, cores, g50, g95, ffFps, ff50, ff99;
  for (int round = 1; round <= 3; ++round) {
    {
      Stream stream(browser, x.name(), 1920, 60);
      browser.evaluate(kReader, "peer");
      std::this_thread::sleep_for(2s);  // past the first keyframe and the bitrate ramp
      browser.evaluate("window.latencies = [], true", "peer");
      double decoded0 = framesDecoded(browser), cpu0 = cpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double decoded = framesDecoded(browser) - decoded0, cpu = cpuSeconds() - cpu0;
      auto latencies = browser.evaluate("window.latencies", "peer").get<std::vector<double>>();
      fps.push_back(decoded / elapsed);
      cores.push_back(cpu / elapsed);
      g50.push_back(percentile(latencies, 0.5));
      g95.push_back(percentile(latencies, 0.95));
      browser.closePeer();
    }
    auto ff = bench::runFfmpegX11grab(x.name(), 1920, 1080, seconds);
    if (!ff) {
      std::fprintf(stderr, "bench-display-stream: FFmpeg (x11grab, libx264) did not run\n");
      return 1;
    }
    ffFps.push_back(ff->fps);
    ff50.push_back(percentile(ff->latencyMs, 0.5));
    ff99.push_back(percentile(ff->latencyMs, 0.99));
    std::printf("round %d: ours %.1f frames decoded/s by Chromium, sender %.2f cores (painter included), glass-to-glass "
                "p50 %.1f ms p95 %.1f ms | FFmpeg %.1f packets/s, capture->packet p50 %.1f ms p99 %.1f ms, %.2f cores\n",
                round, fps.back(), cores.back(), g50.back(), g95.back(), ffFps.back(), ff50.back(), ff99.back(), ff->cores);
  }
  std::printf("\n%-44s %-26s %-26s %s\n", "1920x1080 at 60 fps, min / median / max", "ours (to Chromium)",
              "FFmpeg x11grab+libx264", "goal");
  std::printf("%-44s %-26s %-26s %s\n", "frames a second (ours decoded, FFmpeg encoded)", spread(fps).c_str(),
              spread(ffFps).c_str(), ">= 55");
  std::printf("%-44s %-26s %-26s %s\n", "ours glass-to-glass p50 / FFmpeg to packet p50", spread(g50).c_str(),
              spread(ff50).c_str(), "");
  std::printf("%-44s %-26s %-26s %s\n", "ours glass-to-glass p95 / FFmpeg to packet p99", spread(g95).c_str(),
              spread(ff99).c_str(), "");
  return 0;
}
