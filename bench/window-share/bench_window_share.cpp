// Window sharing to headless Chromium as the headset, figures printed:
//   four 1280x720 windows whose content changes all the time, shared at once
//   with one of them focused: frames decoded per second per track, and the
//   sender's CPU (this process: capture, conversion, encoding);
//   time from "window_open" to the first decoded frame of that window.
// Run by hand: build/bin/bench-window-share [seconds]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "tests/support/chromium_headset.hpp"
#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_selftest.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel;
using namespace ombrel::windows;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Repaints every window 60 times a second with a moving band, so each capture has new content.
class Painter {
 public:
  Painter(const std::string& display, std::vector<uint32_t> windows) : x_(display), windows_(std::move(windows)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    quit_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto* c = x_.get();
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, x_.root(), 0, nullptr);
    for (int step = 0; !quit_; ++step) {
      for (size_t i = 0; i < windows_.size(); ++i) {
        uint32_t colour = ((step * 7 + static_cast<int>(i) * 50) & 0xFF) << 8 | 0x400040;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t band{0, static_cast<int16_t>((step * 8) % 720), 1280, 80};
        xcb_poly_fill_rectangle(c, windows_[i], gc, 1, &band);
      }
      xcb_flush(c);
      std::this_thread::sleep_for(16ms);
    }
  }
  x11::Connection x_;
  std::vector<uint32_t> windows_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) {
    std::printf("cannot run: %s\n", what.c_str());
    return 1;
  }
  ombrel::testing::XDisplay x(ombrel::testing::XDisplay::Options{2600, 1500, false});
  windows::testing::ColourWindows colours(x.name(), x.serverPid());
  std::vector<uint32_t> windows;
  for (int i = 0; i < 4; ++i)
    windows.push_back(colours.open("bench " + std::to_string(i), 0x202020, 1280, 720, (i % 2) * 1300, (i / 2) * 740));
  for (uint32_t id : windows) ombrel::testing::eventually([&] { return colours.viewable(id); }, 10s);
  Painter painter(x.name(), windows);
  ombrel::testing::BrowserHarness browser;
  auto openMessage = [](uint32_t id) {
    return json{{"type", "window_open"}, {"window", id}, {"codecs", {"H264"}}, {"fps", 60}, {"unfocused_fps", 30}};
  };

  // Start: open one window at a time, to its first decoded frame.
  std::vector<double> startMs;
  for (int round = 0; round < 3; ++round) {
    windows::testing::SentMessages sent;
    WindowShareSession::Settings settings;
    settings.display = x.name();
    auto session = WindowShareSession::create("bench", std::ref(sent), settings);
    windows::testing::ChromiumHeadset headset(browser, session, sent);
    for (uint32_t id : windows) {
      auto begun = std::chrono::steady_clock::now();
      session->handle(openMessage(id));
      bool shown = headset.until([&] {
        auto track = headset.trackOf(id);
        return track && (*track)["frames"].get<int>() > 0;
      }, 20s);
      if (shown)
        startMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    }
    session->handle({{"type", "window_stop"}});
    std::this_thread::sleep_for(300ms);
    session->close();
  }
  std::sort(startMs.begin(), startMs.end());
  if (!startMs.empty())
    std::printf("window_open to first decoded frame (%zu windows): p50 %.0f ms, max %.0f ms (target p50 <= 300 ms)\n",
                startMs.size(), startMs[startMs.size() / 2], startMs.back());

  // Steady state: four windows, the first focused.
  windows::testing::SentMessages sent;
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("bench", std::ref(sent), settings);
  windows::testing::ChromiumHeadset headset(browser, session, sent);
  for (uint32_t id : windows) session->handle(openMessage(id));
  headset.until([&] {
    if (headset.tracks.size() != 4) return false;
    for (uint32_t id : windows) {
      auto track = headset.trackOf(id);
      if (!track || (*track)["frames"].get<int>() == 0) return false;
    }
    return true;
  }, 30s);
  session->handle({{"type", "window_focus"}, {"window", windows[0]}});
  headset.until([] { return false; }, 2s);  // settle
  std::map<uint32_t, int64_t> before;
  for (uint32_t id : windows) before[id] = headset.trackOf(id).value_or(json{{"frames", 0}})["frames"];
  auto encoded = [&] {
    std::promise<std::map<std::string, double>> done;
    session->statistics([&](std::optional<streaming::Stats> report) {
      std::map<std::string, double> frames;
      if (report)
        for (auto& out : report->outbounds) frames[out.mid.value_or("?")] = out.framesEncoded.value_or(0);
      done.set_value(frames);
    });
    return done.get_future().get();
  };
  auto encodedBefore = encoded();
  double cpu0 = WindowSelfTest::cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  headset.until([] { return false; }, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = (WindowSelfTest::cpuSeconds() - cpu0) / span;
  auto encodedAfter = encoded();
  std::printf("four 1280x720 windows for %.1f s:\n", span);
  for (size_t i = 0; i < windows.size(); ++i) {
    auto track = headset.trackOf(windows[i]).value_or(json{{"frames", 0}, {"width", 0}, {"height", 0}});
    double fps = static_cast<double>(track["frames"].get<int64_t>() - before[windows[i]]) / span;
    std::string mid;
    for (auto& [m, id] : headset.tracks.items())
      if (id == windows[i]) mid = m;
    double sent = (encodedAfter[mid] - encodedBefore[mid]) / span;
    std::printf("  window %zu%s: %.1f frames/s decoded at %dx%d, %.1f encoded (target %s)\n", i,
                i == 0 ? " (focused)" : "", fps, track["width"].get<int>(), track["height"].get<int>(), sent,
                i == 0 ? "60" : "30");
  }
  std::printf("sender CPU: %.2f cores (target <= 2)\n", cpu);
  session->handle({{"type", "window_stop"}});
  std::this_thread::sleep_for(300ms);
  session->close();
  return 0;
}
