// Host time from taking the screen to a finished USB video packet, for a
// 1920x1080 screen that changes every frame, paced at 60 frames a second:
// average and p99 per frame, frames per second sustained, CPU cores used and
// resident memory. Starts its own Xvfb; a painter thread on its own X
// connection draws 300 coloured rectangles all over the screen 60 times a
// second. Prints figures; asserts nothing.
//
//   build/bin/bench-display-capture [seconds=10] [preset=veryfast]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_connection.hpp"
#include "service/display/screen_grabber.hpp"
#include "service/display/usb_video_encoder.hpp"
#include "service/display/x264_encoder.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel;
using namespace ombrel::display;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 10;
  std::string preset = argc > 2 ? argv[2] : "veryfast";
  testing::XDisplay x(testing::XDisplay::Options{1920, 1080, true});
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    x11::Connection p(x.name());
    xcb_gcontext_t gc = xcb_generate_id(p.get());
    xcb_create_gc(p.get(), gc, p.root(), 0, nullptr);
    std::mt19937 random(7);
    auto next = std::chrono::steady_clock::now();
    while (painting) {
      for (int i = 0; i < 300; ++i) {
        uint32_t colour = random();
        xcb_change_gc(p.get(), gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{static_cast<int16_t>(random() % 1920), static_cast<int16_t>(random() % 1080),
                          static_cast<uint16_t>(20 + random() % 200), static_cast<uint16_t>(20 + random() % 120)};
        xcb_poly_fill_rectangle(p.get(), p.root(), gc, 1, &r);
      }
      p.sync();
      next += std::chrono::nanoseconds(1'000'000'000 / 60);
      std::this_thread::sleep_until(next);
    }
  });

  ScreenGrabber grabber(x.name(), 1920, PixelFormat::i420);
  X264Encoder::Settings settings;
  settings.width = grabber.width();
  settings.height = grabber.height();
  settings.fps = 60;
  settings.preset = preset;
  X264Encoder encoder(settings);
  std::printf("screen %dx%d, frames %dx%d, x264 preset %s, %u hardware threads\n", grabber.pixelWidth(),
              grabber.pixelHeight(), grabber.width(), grabber.height(), preset.c_str(), std::thread::hardware_concurrency());

  std::vector<double> perFrame, grabMs;
  std::size_t bytes = 0;
  int keyframes = 0;
  auto start = std::chrono::steady_clock::now();
  double cpuStart = cpuSeconds();
  auto next = start;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  bool force = true;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_until(next);
    next += interval;
    auto t0 = std::chrono::steady_clock::now();
    grabber.drain();
    auto frame = grabber.grab();
    auto t1 = std::chrono::steady_clock::now();
    if (!frame) break;
    X264Encoder::Encoded encoded;
    if (encoder.encode(*frame, monotonicNs(), force, encoded)) {
      auto packet = DisplayUSBEncoder::packet(encoded, encoder.parameterSets());
      if (packet) {
        bytes += packet->size();
        keyframes += encoded.keyframe;
      }
    }
    force = false;
    auto t2 = std::chrono::steady_clock::now();
    perFrame.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    grabMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (t2 > next) next = t2;  // behind: no catching up in bursts
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  painting = false;
  painter.join();
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double avg = std::accumulate(v.begin(), v.end(), 0.0) / std::max<std::size_t>(v.size(), 1);
    double p99 = v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
    return std::pair{avg, p99};
  };
  auto [avg, p99] = stats(perFrame);
  auto [grabAvg, grabP99] = stats(grabMs);
  std::printf("frames %zu in %.1f s: %.1f fps sustained (target 60)\n", perFrame.size(), elapsed, perFrame.size() / elapsed);
  std::printf("capture to packet: average %.2f ms (target <= 10), p99 %.2f ms (target <= 16)\n", avg, p99);
  std::printf("  of which capture + convert: average %.2f ms, p99 %.2f ms\n", grabAvg, grabP99);
  std::printf("CPU %.2f cores of this process, painter included (target <= 2.5), resident memory %ld MiB\n", cpu / elapsed, residentKiB() / 1024);
  std::printf("output %.1f Mbit/s, %d keyframes\n", bytes * 8 / elapsed / 1e6, keyframes);
  return 0;
}
