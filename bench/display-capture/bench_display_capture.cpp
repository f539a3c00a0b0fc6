// Host time from taking the screen to a finished encoded packet, for an X
// screen (a private Xvfb, 1920x1080 unless --size says otherwise) whose
// content moves every frame, paced at 60 frames a second, beside FFmpeg's
// x11grab + libx264 (ultrafast, zerolatency) on the same screen in the same
// run. A painter thread draws 300 coloured rectangles all over the screen 60
// times a second. The capture is the display capture's screen grabber (XShm
// image, cursor, BGRA to I420 into pooled buffers); it times both encoders
// of ours that frames go to:
//   - the WebRTC sender's: the encoder a sending video track gets from our
//     encoder factory, with the settings and processor count the library
//     gives it. H.265 on libx265 first (what a headset's default offer
//     negotiates), H.264 on libx264 (High, as the receiving peer of the self
//     test takes it) beside it, both at the 12 Mbit/s the bandwidth estimate
//     starts from;
//   - the USB video route's (DisplayUSBEncoder's libx264, H.264 High, with
//     its own settings: ultrafast, zero latency, sliced threads, 10 Mbit/s).
// Processor time is this process's without the painter's thread. It runs,
// like a desktop user's service, without the privilege to make real-time
// threads (bench-display-stream says why). Three
// rounds, every road of a round one after the other; prints each round and
// min/median/max beside the goals, with the load average. Asserts nothing.
//
// With --wayland it measures a Wayland desktop beside X11 on the same
// machine: a private headless sway (software drawing, 1920x1080) with a
// terminal (foot) scrolling text full screen as fast as it can draw, cast
// through the ScreenCast portal and PipeWire as the display capture does
// (picture arrival to I420 to packet, the USB encoder's x264 settings), run
// as the desktop's user; then the X11 round on Xvfb as above.
//
//   build/bin/bench-display-capture [--size WxH] [seconds per run=8]
//   build/bin/bench-display-capture --wayland [seconds per run=8]
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cpu_use.hpp"
#include "bench/support/ffmpeg_x11grab.hpp"
#include "bench/support/figures.hpp"
#include "bench/support/moving_screen.hpp"
#include "platform/webrtc/sender_encoder.hpp"
#include "service/display/portal_screen_stream.hpp"
#include "service/display/screen_grabber.hpp"
#include "service/display/usb_video_encoder.hpp"
#include "service/display/x264_encoder.hpp"
#include "tests/support/wayland_session.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel;
using namespace ombrel::display;
using ombrel::bench::percentile;
using ombrel::bench::spread;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}


struct Figures {
  double p50 = 0, p99 = 0, fps = 0, cores = 0, grabP50 = 0, grabP99 = 0;
};

// Where the frames go: an encoder that takes one frame and returns the bytes
// it gave back for it.
enum class Road { webrtcH265, webrtcH264, usb };
const char* roadName(Road road) {
  switch (road) {
    case Road::webrtcH265: return "WebRTC sender H.265 (x265, default offer)";
    case Road::webrtcH264: return "WebRTC sender H.264 (x264)";
    case Road::usb: return "USB encoder H.264 (x264)";
  }
  return "";
}
using Encode = std::function<size_t(const VideoBuffer& frame, bool keyframe)>;

Encode encoderFor(Road road, int width, int height) {
  if (road == Road::usb) {
    auto encoder = std::make_shared<X264Encoder>(DisplayUSBEncoder::encoderSettings(width, height, 60));
    auto encoded = std::make_shared<X264Encoder::Encoded>();
    return [encoder, encoded](const VideoBuffer& frame, bool keyframe) -> size_t {
      if (!encoder->encode(frame, monotonicNs(), keyframe, *encoded)) return 0;
      auto packet = DisplayUSBEncoder::packet(*encoded, encoder->parameterSets());
      return packet ? packet->size() : 0;
    };
  }
  streaming::SenderEncoder::Settings settings;
  settings.codec.name = road == Road::webrtcH265 ? "H265" : "H264";
  if (road == Road::webrtcH264) settings.codec.parameters = {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}};
  settings.width = width;
  settings.height = height;
  settings.fps = 60;
  settings.bitrate = 12'000'000;
  std::string error;
  std::shared_ptr<streaming::SenderEncoder> encoder = streaming::SenderEncoder::create(settings, error);
  if (!encoder) throw std::runtime_error(error);
  return [encoder](const VideoBuffer& frame, bool keyframe) -> size_t {
    streaming::I420Frame view;
    view.width = frame.width();
    view.height = frame.height();
    view.y = frame.y();
    view.u = frame.u();
    view.v = frame.v();
    view.strideY = frame.strideY();
    view.strideU = frame.strideU();
    view.strideV = frame.strideV();
    view.timestampNs = static_cast<int64_t>(monotonicNs());
    size_t bytes = 0;
    encoder->encode(view, keyframe, [&](const streaming::SenderEncoder::Encoded& e) { bytes += e.size; });
    return bytes;
  };
}

bool paintingThread(const std::string& name) { return name == bench::MovingScreen::kThreadName; }

// Grab and encode paced at 60 a second on this thread, as the capture thread
// hands each frame on.
Figures ours(const std::string& display, int screenWidth, double seconds, Road road) {
  ScreenGrabber grabber(display, screenWidth, PixelFormat::i420);
  Encode encode = encoderFor(road, grabber.width(), grabber.height());
  std::vector<double> perFrame, grabMs;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  auto start = std::chrono::steady_clock::now();
  auto measureFrom = start + std::chrono::milliseconds(1500);
  auto end = measureFrom + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::map<long, bench::ThreadTime> threadsStart;
  double cpuStart = 0;
  bool force = true, counting = false;
  for (auto next = start; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_until(next);
    next += interval;
    auto t0 = std::chrono::steady_clock::now();
    if (!counting && t0 >= measureFrom) {
      counting = true;
      threadsStart = bench::threadTimes();
      cpuStart = bench::processSeconds();
    }
    grabber.drain();
    auto frame = grabber.grab();
    auto t1 = std::chrono::steady_clock::now();
    if (!frame) break;
    encode(*frame, force);
    force = false;
    auto t2 = std::chrono::steady_clock::now();
    if (counting) {
      perFrame.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
      grabMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (t2 > next) next = t2;  // behind: no catching up in bursts
  }
  Figures f;
  f.p50 = percentile(perFrame, 0.5);
  f.p99 = percentile(perFrame, 0.99);
  f.grabP50 = percentile(grabMs, 0.5);
  f.grabP99 = percentile(grabMs, 0.99);
  f.fps = static_cast<double>(perFrame.size()) / seconds;
  double painting = bench::threadSecondsSince(threadsStart, bench::threadTimes(), paintingThread);
  f.cores = (bench::processSeconds() - cpuStart - painting) / seconds;
  return f;
}

// The USB road on a 1920x1080 screen (the X11 rounds beside Wayland).
Figures ours(const std::string& display, double seconds) { return ours(display, 1920, seconds, Road::usb); }


// Ours on a Wayland desktop (run as its user, inside its session): each
// picture the cast delivers is converted and encoded as it arrives.
Figures oursWayland(double seconds) {
  DisplayOptions options;
  options.maxWidth = 1920;
  options.fps = 60;
  PortalScreenStream stream(options, PixelFormat::i420, [] { return false; });
  X264Encoder::Settings settings;
  settings.width = stream.width();
  settings.height = stream.height();
  settings.fps = 60;
  settings.bitrate = 12'000'000;
  settings.preset = "ultrafast";
  X264Encoder encoder(settings);
  std::vector<double> perFrame, grabMs;
  auto start = std::chrono::steady_clock::now();
  auto measureFrom = start + std::chrono::milliseconds(1500);
  auto end = measureFrom + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  double cpuStart = 0;
  bool force = true, counting = false;
  X264Encoder::Encoded encoded;
  while (std::chrono::steady_clock::now() < end && !stream.broken()) {
    pollfd p{stream.fd(), POLLIN, 0};
    ::poll(&p, 1, 20);
    auto t0 = std::chrono::steady_clock::now();
    if (!counting && t0 >= measureFrom) {
      counting = true;
      cpuStart = cpuSeconds();
    }
    if (!stream.drain().damaged) continue;
    auto frame = stream.grab({});
    auto t1 = std::chrono::steady_clock::now();
    if (!frame) continue;
    if (encoder.encode(*frame, monotonicNs(), force, encoded)) (void)DisplayUSBEncoder::packet(encoded, encoder.parameterSets());
    force = false;
    auto t2 = std::chrono::steady_clock::now();
    if (counting) {
      perFrame.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
      grabMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  Figures f;
  f.p50 = percentile(perFrame, 0.5);
  f.p99 = percentile(perFrame, 0.99);
  f.grabP50 = percentile(grabMs, 0.5);
  f.grabP99 = percentile(grabMs, 0.99);
  f.fps = static_cast<double>(perFrame.size()) / seconds;
  f.cores = (cpuSeconds() - cpuStart) / seconds;
  return f;
}

// Wayland beside X11: three Wayland rounds (each its own program run as the
// desktop's user), then three X11 rounds on Xvfb.
int waylandBesideX11(double seconds) {
  if (auto missing = testing::WaylandSession::missing()) {
    std::fprintf(stderr, "bench-display-capture: %s\n", missing->c_str());
    return 1;
  }
  testing::WaylandSession session;
  auto terminal = session.start({"foot", "--fullscreen", "sh", "-c", "while :; do seq 1 100000; done"});
  std::printf("1920x1080 headless sway (pixman) with a full-screen terminal scrolling, %u hardware threads, %.0f s a "
              "run after 1.5 s of warm-up\n",
              std::thread::hardware_concurrency(), seconds);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::vector<double> wP50, wP99, wFps, xP50, xP99, xFps;
  for (int round = 1; round <= 3; ++round) {
    auto inner = session.start({self, "--wayland-inner", std::to_string(seconds)});
    inner->waitExit(std::chrono::seconds(static_cast<int>(seconds) + 60));
    Figures w;
    if (std::sscanf(inner->stdoutText().c_str(), "%lf %lf %lf %lf %lf %lf", &w.p50, &w.p99, &w.grabP50, &w.grabP99,
                    &w.fps, &w.cores) != 6) {
      std::fprintf(stderr, "bench-display-capture: the Wayland round failed: %s\n%s\n", inner->stderrText().c_str(),
                   session.logs().c_str());
      return 1;
    }
    std::printf("round %d: Wayland arrival->packet p50 %.1f ms p99 %.1f ms (convert p50 %.1f p99 %.1f), %.1f fps, "
                "%.2f cores\n",
                round, w.p50, w.p99, w.grabP50, w.grabP99, w.fps, w.cores);
    wP50.push_back(w.p50);
    wP99.push_back(w.p99);
    wFps.push_back(w.fps);
  }
  terminal.reset();
  testing::XDisplay x(testing::XDisplay::Options{1920, 1080, false});
  {
    bench::MovingScreen painter(x.name(), 1920, 1080);
    for (int round = 1; round <= 3; ++round) {
      auto o = ours(x.name(), seconds);
      std::printf("round %d: X11 capture->packet p50 %.1f ms p99 %.1f ms (capture+convert p50 %.1f p99 %.1f), %.1f "
                  "fps, %.2f cores\n",
                  round, o.p50, o.p99, o.grabP50, o.grabP99, o.fps, o.cores);
      xP50.push_back(o.p50);
      xP99.push_back(o.p99);
      xFps.push_back(o.fps);
    }
  }
  std::printf("\n%-34s %-26s %-26s %s\n", "min / median / max of 3 rounds", "Wayland (portal+PipeWire)", "X11 (XShm)",
              "goal");
  std::printf("%-34s %-26s %-26s %s\n", "capture -> packet p50 (ms)", spread(wP50).c_str(), spread(xP50).c_str(), "<= 16");
  std::printf("%-34s %-26s %-26s %s\n", "capture -> packet p99 (ms)", spread(wP99).c_str(), spread(xP99).c_str(), "<= 33");
  std::printf("%-34s %-26s %-26s %s\n", "frames a second", spread(wFps).c_str(), spread(xFps).c_str(), "60");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--wayland-inner") {
    try {
      auto w = oursWayland(argc > 2 ? std::stod(argv[2]) : 8);
      std::printf("%f %f %f %f %f %f\n", w.p50, w.p99, w.grabP50, w.grabP99, w.fps, w.cores);
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench-display-capture: %s\n", error.what());
      return 1;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe
  bool userLike = bench::dropRealtimePriority();
  if (argc > 1 && std::string(argv[1]) == "--wayland") return waylandBesideX11(argc > 2 ? std::stod(argv[2]) : 8);
  int width = 1920, height = 1080;
  int argument = 1;
  if (argc > 2 && std::string(argv[1]) == "--size") {
    if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 704 || height < 64) {
      std::fprintf(stderr, "bench-display-capture: --size takes WIDTHxHEIGHT, at least 704x64\n");
      return 2;
    }
    argument = 3;
  }
  double seconds = argc > argument ? std::stod(argv[argument]) : 8;
  testing::XDisplay x(testing::XDisplay::Options{width, height, false});
  bench::MovingScreen painter(x.name(), width, height);
  std::printf("%dx%d Xvfb with moving content, %u hardware threads, %.0f s a run after 1.5 s of warm-up, frames "
              "paced at 60 a second, %s; %s\n",
              width, height, std::thread::hardware_concurrency(), seconds,
              userLike ? "no real-time threads (as in a user's session)" : "REAL-TIME THREADS ALLOWED",
              bench::loadAverage().c_str());
  const Road roads[] = {Road::webrtcH265, Road::webrtcH264, Road::usb};
  std::map<Road, std::vector<double>> p50, p99, fps, cores;
  std::vector<double> ffP50, ffP99, ffFps, ffCores;
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d (%s)\n", round, bench::loadAverage().c_str());
    for (Road road : roads) {
      Figures o;
      try {
        o = ours(x.name(), width, seconds, road);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-display-capture: %s: %s\n", roadName(road), error.what());
        return 1;
      }
      std::printf("  %-42s capture->packet p50 %5.1f ms p99 %5.1f ms (capture+convert p50 %.1f p99 %.1f), %4.1f fps, "
                  "%.2f cores\n",
                  roadName(road), o.p50, o.p99, o.grabP50, o.grabP99, o.fps, o.cores);
      p50[road].push_back(o.p50);
      p99[road].push_back(o.p99);
      fps[road].push_back(o.fps);
      cores[road].push_back(o.cores);
    }
    auto ff = bench::runFfmpegX11grab(x.name(), width, height, seconds);
    if (!ff) {
      std::fprintf(stderr, "bench-display-capture: FFmpeg (x11grab, libx264) did not run\n");
      return 1;
    }
    double fp50 = percentile(ff->latencyMs, 0.5), fp99 = percentile(ff->latencyMs, 0.99);
    std::printf("  %-42s capture->packet p50 %5.1f ms p99 %5.1f ms, %4.1f fps, %.2f cores (its process)\n",
                "FFmpeg x11grab + libx264 (peer)", fp50, fp99, ff->fps, ff->cores);
    ffP50.push_back(fp50);
    ffP99.push_back(fp99);
    ffFps.push_back(ff->fps);
    ffCores.push_back(ff->cores);
  }
  std::printf("\nmin / median / max of 3 rounds, %dx%d (%s)\n", width, height, bench::loadAverage().c_str());
  std::printf("%-28s %-24s %-24s %-24s %-24s %s\n", "", "WebRTC H.265 (default)", "WebRTC H.264", "USB H.264",
              "FFmpeg x11grab+x264", "goal");
  auto row = [&](const char* what, std::map<Road, std::vector<double>>& ours, std::vector<double>& ff, const char* goal) {
    std::printf("%-28s %-24s %-24s %-24s %-24s %s\n", what, spread(ours[Road::webrtcH265]).c_str(),
                spread(ours[Road::webrtcH264]).c_str(), spread(ours[Road::usb]).c_str(), spread(ff).c_str(), goal);
  };
  row("capture -> packet p50 (ms)", p50, ffP50, "<= 16");
  row("capture -> packet p99 (ms)", p99, ffP99, "<= 33");
  row("frames a second (60 given)", fps, ffFps, ">= 55");
  row("cores", cores, ffCores, "<= 4");
  return 0;
}
