// Display streaming of a real X screen (a private Xvfb whose content moves
// every frame: 300 rectangles 60 times a second, and the painter's wall-clock
// time as blocks in the top rows) through the display capture, on the roads a
// headset takes, the default offer (H.265 first) before H.264 in every round:
//   - the display self test program (ombrel-desktop-service --display-selftest
//     SECONDS) as a user runs it, with the default codecs and with
//     --display-codecs H264 beside it: the codec its report names, frames
//     decoded a second over its run, and the program's processor time (sender
//     and its receiving peer together);
//   - a display session answered by a receiving peer in this process (as the
//     self test answers it; Chromium never takes H.265), with the default
//     start message and with "codecs" ["H264"]: frames decoded a second,
//     glass-to-glass (painted -> decoded by the peer) p50 / p95, and processor
//     time split by thread into the sender's (capture, encoder, pacer,
//     network) and the peer's decoder;
//   - headless Chromium as the headset (it answers H.264 constrained
//     baseline): frames decoded a second, the sender's processor time and
//     glass-to-glass as the page reads the clock back;
//   - FFmpeg's x11grab + libx264 (ultrafast, zerolatency) on the same screen
//     as the floor: packets a second and capture -> packet (FFmpeg has no
//     WebRTC sender, so nothing of it reaches a peer).
// First the start to the first decoded frame in Chromium (5 runs, 1280x720).
// Three rounds at 1920x1080, then three rounds of the in-process peer at
// 2560x1440; every run is printed, then min/median/max beside the goals, with
// the load average. The painter's thread is left out of the processor times.
// Like a desktop user's service, it runs (and starts the self test) without
// the privilege to make real-time threads: the WebRTC library asks for them
// for its encoder, pacer and decoder threads, and as root would get them.
// Capture -> encoded packet of the encoders alone: bench-display-capture.
// Run by hand: build/bin/bench-display-stream [seconds per run=8]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/support/cpu_use.hpp"
#include "bench/support/ffmpeg_x11grab.hpp"
#include "bench/support/figures.hpp"
#include "bench/support/moving_screen.hpp"
#include "platform/webrtc/received_frames.hpp"
#include "service/display/capture_source.hpp"
#include "service/display/display_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/child_process.hpp"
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

// The display session's messages to its link.
struct Link {
  std::mutex lock;
  std::vector<json> messages;
  size_t candidatesSeen = 0;

  json find(const std::string& type) {
    std::lock_guard guard(lock);
    for (auto& m : messages) {
      if (m.value("type", "") == type) return m;
    }
    return nullptr;
  }
  std::vector<json> newCandidates() {
    std::lock_guard guard(lock);
    std::vector<json> out;
    for (; candidatesSeen < messages.size(); ++candidatesSeen) {
      if (messages[candidatesSeen].value("type", "") == "candidate") out.push_back(messages[candidatesSeen]);
    }
    return out;
  }
};

std::shared_ptr<DisplaySession> makeSession(Link& link, const std::string& display) {
  DisplaySession::Parts parts;
  parts.makeSource = displayCaptureSource(display);
  parts.input = std::make_shared<NoInput>();
  auto session = DisplaySession::create("bench", parts, nullptr);
  session->attach([&link](const json& m) {
    std::lock_guard guard(link.lock);
    link.messages.push_back(m);
  });
  return session;
}

json waitForOffer(Link& link) {
  json offer;
  testing::eventually([&] { return !(offer = link.find("offer")).is_null(); }, 15s);
  if (offer.is_null()) throw std::runtime_error("no offer");
  return offer;
}

// The receiving peer's threads (its decoder and the receive stream); the
// rest of the library's threads carry the sender.
bool receiverThread(const std::string& name) {
  return name.rfind("DecodingQueue", 0) == 0 || name.rfind("IncomingVideo", 0) == 0;
}
bool paintingThread(const std::string& name) { return name == bench::MovingScreen::kThreadName; }

// Processor time over a measuring window: the process's (ended threads too)
// without the painter's, and the receiving peer's threads apart.
class CpuWindow {
 public:
  CpuWindow() : threads_(bench::threadTimes()), process_(bench::processSeconds()) {}
  void end(double elapsed, double& sender, double& receiver) const {
    auto threads = bench::threadTimes();
    double all = bench::processSeconds() - process_;
    double painting = bench::threadSecondsSince(threads_, threads, paintingThread);
    double receiving = bench::threadSecondsSince(threads_, threads, receiverThread);
    sender = (all - painting - receiving) / elapsed;
    receiver = receiving / elapsed;
  }

 private:
  std::map<long, bench::ThreadTime> threads_;
  double process_;
};

struct Run {
  double fps = 0, g50 = 0, g95 = 0, senderCores = 0, receiverCores = 0;
  double decodeMs = 0, jitterMs = 0;  // the receiving peer's decode time and jitter buffer wait a frame
  int unreadable = 0;  // frames whose painted clock could not be read
  std::string codec;
};

// A stream of the display to a receiving peer of this process.
class OwnPeerStream {
 public:
  // `codecs` null: the start message has none (the default offer).
  OwnPeerStream(const std::string& display, int maxWidth, const json& codecs) : session_(makeSession(link_, display)) {
    json start = {{"type", "start"}, {"fps", 60}, {"max_width", maxWidth}};
    if (!codecs.is_null()) start["codecs"] = codecs;
    session_->handle(start);
    auto offer = waitForOffer(link_);
    std::string error;
    streaming::PeerConnection::Events events;
    events.onCandidate = [this](std::string candidate, int index, std::string mid) {
      session_->handle({{"type", "candidate"}, {"candidate", candidate}, {"index", index}, {"mid", mid}});
    };
    peer_ = streaming::Runtime::shared().makePeerConnection({}, std::move(events), error);
    if (!peer_) throw std::runtime_error("no receiving peer: " + error);
    streaming::hand_on_received_frames(*peer_, [this](const streaming::I420Frame& frame) {
      double latency = bench::MovingScreen::wallMs() - bench::MovingScreen::paintedMs(frame.y, frame.strideY);
      std::lock_guard guard(lock_);
      if (!measuring_) return;
      // A coarsely coded picture can blur the clock's blocks into a wrong
      // time; one outside the plausible is counted, not taken.
      if (latency < 0 || latency > kPlausibleMs) {
        ++unreadable_;
      } else {
        latencies_.push_back(latency);
      }
    });
    auto answer = describe(offer["sdp"].get<std::string>());
    session_->handle({{"type", "answer"}, {"sdp", answer}});
    bool flowing = testing::eventually(
        [&] {
          for (auto& c : link_.newCandidates()) {
            std::string line = c["candidate"];
            if (line.find(" 127.0.0.1 ") == std::string::npos) continue;  // loopback only
            peer_->addIceCandidate(line, c["index"], c["mid"].get<std::string>(), nullptr);
          }
          return peer_->receivedVideo().frames > 0;
        },
        20s);
    if (!flowing) throw std::runtime_error("no frame reached the receiving peer");
  }
  ~OwnPeerStream() {
    session_->closeNow();
    peer_->close();
  }

  Run measure(double seconds) {
    std::this_thread::sleep_for(2s);  // past the first keyframe and the bitrate ramp
    {
      std::lock_guard guard(lock_);
      latencies_.clear();
      unreadable_ = 0;
      measuring_ = true;
    }
    auto frames0 = peer_->receivedVideo().frames;
    auto stats0 = stats();
    CpuWindow cpu;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Run run;
    cpu.end(elapsed, run.senderCores, run.receiverCores);
    run.fps = static_cast<double>(peer_->receivedVideo().frames - frames0) / elapsed;
    {
      std::lock_guard guard(lock_);
      measuring_ = false;
      run.g50 = percentile(latencies_, 0.5);
      run.g95 = percentile(latencies_, 0.95);
      run.unreadable = unreadable_;
    }
    auto s = stats();
    run.codec = s.inbound && s.inbound->mimeType ? *s.inbound->mimeType : "?";
    if (s.inbound && stats0.inbound) {
      double frames = s.inbound->framesDecoded.value_or(0) - stats0.inbound->framesDecoded.value_or(0);
      double decoding = s.inbound->totalDecodeTime.value_or(0) - stats0.inbound->totalDecodeTime.value_or(0);
      if (frames > 0) run.decodeMs = decoding / frames * 1000;
      double emitted =
          s.inbound->jitterBufferEmittedCount.value_or(0) - stats0.inbound->jitterBufferEmittedCount.value_or(0);
      double waited = s.inbound->jitterBufferDelay.value_or(0) - stats0.inbound->jitterBufferDelay.value_or(0);
      if (emitted > 0) run.jitterMs = waited / emitted * 1000;
    }
    return run;
  }

 private:
  streaming::Stats stats() {
    std::promise<streaming::Stats> result;
    peer_->stats([&result](streaming::Stats s) { result.set_value(std::move(s)); });
    return result.get_future().get();
  }
  template <class F>
  static std::string awaitDescription(F start) {
    std::promise<std::pair<std::optional<std::string>, std::string>> result;
    start([&](std::optional<std::string> sdp, std::string error) { result.set_value({sdp, error}); });
    auto [sdp, error] = result.get_future().get();
    if (!sdp) throw std::runtime_error("no answer: " + error);
    return *sdp;
  }
  template <class F>
  static void awaitDone(F start, const char* what) {
    std::promise<std::optional<std::string>> result;
    start([&](std::optional<std::string> error) { result.set_value(error); });
    if (auto error = result.get_future().get()) throw std::runtime_error(std::string(what) + ": " + *error);
  }
  std::string describe(const std::string& offer) {
    awaitDone([&](auto done) { peer_->setRemoteDescription(streaming::SdpType::offer, offer, done); }, "offer refused");
    auto answer = awaitDescription([&](auto done) { peer_->createAnswer(done); });
    awaitDone([&](auto done) { peer_->setLocalDescription(streaming::SdpType::answer, answer, done); }, "answer refused");
    return answer;
  }

  Link link_;
  std::shared_ptr<DisplaySession> session_;
  std::shared_ptr<streaming::PeerConnection> peer_;
  std::mutex lock_;
  static constexpr double kPlausibleMs = 5000;
  bool measuring_ = false;
  std::vector<double> latencies_;
  int unreadable_ = 0;
};

// A stream to headless Chromium as the headset (H.264 constrained baseline).
struct ChromiumStream {
  Link link;
  std::shared_ptr<DisplaySession> session;
  double startedAt = 0;

  ChromiumStream(testing::BrowserHarness& browser, const std::string& display, int width, int fps)
      : session(makeSession(link, display)) {
    startedAt = bench::MovingScreen::wallMs();
    session->handle({{"type", "start"}, {"codecs", {"H264"}}, {"fps", fps}, {"max_width", width}, {"max_bitrate", 30'000'000}});
    auto offer = waitForOffer(link);
    auto answer = browser.answer(offer["sdp"], {"H264/42e0"});
    session->handle({{"type", "answer"}, {"sdp", answer}});
    testing::eventually(
        [&] {
          for (auto& c : link.newCandidates()) browser.addCandidate(c["candidate"], c["mid"], c["index"]);
          return browser.frames()["count"].get<int>() > 0;
        },
        20s);
  }
  ~ChromiumStream() { session->closeNow(); }
};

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

Run chromiumRun(testing::BrowserHarness& browser, const std::string& display, double seconds) {
  ChromiumStream stream(browser, display, 1920, 60);
  browser.evaluate(kReader, "peer");
  std::this_thread::sleep_for(2s);  // past the first keyframe and the bitrate ramp
  browser.evaluate("window.latencies = [], true", "peer");
  double decoded0 = framesDecoded(browser);
  CpuWindow cpu;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Run run;
  cpu.end(elapsed, run.senderCores, run.receiverCores);
  run.fps = (framesDecoded(browser) - decoded0) / elapsed;
  auto latencies = browser.evaluate("window.latencies", "peer").get<std::vector<double>>();
  run.g50 = percentile(latencies, 0.5);
  run.g95 = percentile(latencies, 0.95);
  run.codec = "video/H264";
  browser.closePeer();
  return run;
}

// The self test program as a user runs it; the codec of its report, frames
// decoded a second over its run, and its processor time.
Run selfTestRun(const std::string& display, double seconds, bool h264) {
  testing::ChildProcess::Options options;
  options.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--display-selftest",
                       std::to_string(seconds)};
  if (h264) {
    options.arguments.push_back("--display-codecs");
    options.arguments.push_back("H264");
  }
  options.environment = {{"DISPLAY", display}};
  options.pipeStdin = false;
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  auto t0 = std::chrono::steady_clock::now();
  testing::ChildProcess service(options);
  auto code = service.waitExit(std::chrono::seconds(static_cast<int>(seconds) + 60));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_CHILDREN, &after);
  auto out = service.stdoutText();
  auto report = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (code != 0 || !report.is_object()) {
    throw std::runtime_error("the self test failed (exit " + std::to_string(code.value_or(-1)) + "): " + out +
                             service.stderrText());
  }
  auto cpu = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  Run run;
  run.codec = report.value("codec", "?");
  run.fps = report.value("decoded", 0.0) / seconds;
  run.senderCores = (cpu(after) - cpu(before)) / elapsed;
  return run;
}

void print(const char* what, const Run& r, bool split) {
  if (split) {
    std::printf("  %-34s %-10s %5.1f frames decoded/s, glass-to-glass p50 %5.1f ms p95 %5.1f ms (of it jitter buffer "
                "%.1f ms, decoding %.1f ms; %d clocks unreadable), sender %.2f cores, receiver %.2f cores\n",
                what, r.codec.c_str(), r.fps, r.g50, r.g95, r.jitterMs, r.decodeMs, r.unreadable, r.senderCores,
                r.receiverCores);
  } else if (r.g50 > 0) {
    std::printf("  %-34s %-10s %5.1f frames decoded/s, glass-to-glass p50 %5.1f ms p95 %5.1f ms, sender %.2f cores\n",
                what, r.codec.c_str(), r.fps, r.g50, r.g95, r.senderCores);
  } else {
    std::printf("  %-34s %-10s %5.1f frames decoded/s over its run, the program %.2f cores (sender and its peer)\n",
                what, r.codec.c_str(), r.fps, r.senderCores);
  }
}

struct Column {
  std::vector<double> fps, g50, g95, sender, receiver;
  void add(const Run& r) {
    fps.push_back(r.fps);
    g50.push_back(r.g50);
    g95.push_back(r.g95);
    sender.push_back(r.senderCores);
    receiver.push_back(r.receiverCores);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe
  bool userLike = bench::dropRealtimePriority();
  double seconds = argc > 1 ? std::atof(argv[1]) : 8;
  if (auto what = testing::BrowserHarness::missing(); !what.empty()) {
    std::fprintf(stderr, "bench-display-stream: no %s\n", what.c_str());
    return 1;
  }
  std::printf("%u hardware threads, %.0f s a run, %s; %s\n", std::thread::hardware_concurrency(), seconds,
              userLike ? "no real-time threads (as in a user's session)" : "REAL-TIME THREADS ALLOWED",
              bench::loadAverage().c_str());
  try {
    testing::XDisplay x(testing::XDisplay::Options{1920, 1080, false});
    bench::MovingScreen painter(x.name(), 1920, 1080);
    testing::BrowserHarness browser;

    std::vector<double> starts;
    for (int run = 0; run < 5; ++run) {
      ChromiumStream stream(browser, x.name(), 1280, 30);
      double first = browser.frames()["firstAt"].get<double>();
      if (first > 0) starts.push_back(first - stream.startedAt);
      browser.closePeer();
    }
    std::printf("start to first decoded frame in Chromium (X capture scaled to 1280x720, %zu runs): p50 %.0f ms, max "
                "%.0f ms\n",
                starts.size(), percentile(starts, 0.5), percentile(starts, 1.0));

    Column selfDefault, selfH264, ownDefault, ownH264, chromium;
    std::vector<double> ffFps, ff50, ff99;
    std::string defaultCodec = "?";
    for (int round = 1; round <= 3; ++round) {
      std::printf("round %d at 1920x1080 (%s)\n", round, bench::loadAverage().c_str());
      auto r = selfTestRun(x.name(), seconds, false);
      defaultCodec = r.codec;
      print("self test, default codecs", r, false);
      selfDefault.add(r);
      r = selfTestRun(x.name(), seconds, true);
      print("self test, --display-codecs H264", r, false);
      selfH264.add(r);
      {
        OwnPeerStream stream(x.name(), 2560, nullptr);
        r = stream.measure(seconds);
      }
      print("own peer, default start message", r, true);
      ownDefault.add(r);
      {
        OwnPeerStream stream(x.name(), 2560, json::array({"H264"}));
        r = stream.measure(seconds);
      }
      print("own peer, codecs [\"H264\"]", r, true);
      ownH264.add(r);
      r = chromiumRun(browser, x.name(), seconds);
      print("Chromium (answers H.264)", r, false);
      chromium.add(r);
      auto ff = bench::runFfmpegX11grab(x.name(), 1920, 1080, seconds);
      if (!ff) throw std::runtime_error("FFmpeg (x11grab, libx264) did not run");
      ffFps.push_back(ff->fps);
      ff50.push_back(percentile(ff->latencyMs, 0.5));
      ff99.push_back(percentile(ff->latencyMs, 0.99));
      std::printf("  %-34s %-10s %5.1f packets/s, capture->packet p50 %.1f ms p99 %.1f ms, %.2f cores\n",
                  "FFmpeg x11grab+libx264 (floor)", "H.264", ffFps.back(), ff50.back(), ff99.back(), ff->cores);
    }

    Column big265, big264;
    {
      testing::XDisplay big(testing::XDisplay::Options{2560, 1440, false});
      bench::MovingScreen bigPainter(big.name(), 2560, 1440);
      for (int round = 1; round <= 3; ++round) {
        std::printf("round %d at 2560x1440 (%s)\n", round, bench::loadAverage().c_str());
        Run r;
        {
          OwnPeerStream stream(big.name(), 2560, nullptr);
          r = stream.measure(seconds);
        }
        print("own peer, default start message", r, true);
        big265.add(r);
        {
          OwnPeerStream stream(big.name(), 2560, json::array({"H264"}));
          r = stream.measure(seconds);
        }
        print("own peer, codecs [\"H264\"]", r, true);
        big264.add(r);
      }
    }

    std::printf("\nmin / median / max of 3 rounds (%s)\n", bench::loadAverage().c_str());
    std::printf("%-40s %-24s %-24s %s\n", "1920x1080 at 60 fps", ("default offer (" + defaultCodec + ")").c_str(),
                "H.264", "goal");
    auto row = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, const char* goal) {
      std::printf("%-40s %-24s %-24s %s\n", what, spread(a).c_str(), spread(b).c_str(), goal);
    };
    row("self test: frames decoded a second", selfDefault.fps, selfH264.fps, ">= 55");
    row("self test: program cores (with its peer)", selfDefault.sender, selfH264.sender, "");
    row("own peer: frames decoded a second", ownDefault.fps, ownH264.fps, ">= 55");
    row("own peer: glass-to-glass p50 (ms)", ownDefault.g50, ownH264.g50, "");
    row("own peer: glass-to-glass p95 (ms)", ownDefault.g95, ownH264.g95, "");
    row("own peer: sender cores", ownDefault.sender, ownH264.sender, "<= 4");
    row("own peer: receiver cores", ownDefault.receiver, ownH264.receiver, "");
    std::printf("%-40s %-24s %-24s %s\n", "", "Chromium (H.264)", "FFmpeg x11grab+libx264", "");
    row("frames decoded (FFmpeg: encoded) a second", chromium.fps, ffFps, ">= 55");
    row("Chromium glass-to-glass p50 / FFmpeg p50", chromium.g50, ff50, "");
    row("Chromium glass-to-glass p95 / FFmpeg p99", chromium.g95, ff99, "");
    row("Chromium: sender cores", chromium.sender, {}, "");
    std::printf("%-40s %-24s %-24s %s\n", "2560x1440 at 60 fps", "default offer", "H.264", "");
    row("own peer: frames decoded a second", big265.fps, big264.fps, ">= 30");
    row("own peer: glass-to-glass p50 (ms)", big265.g50, big264.g50, "");
    row("own peer: sender cores", big265.sender, big264.sender, "");
    row("own peer: receiver cores", big265.receiver, big264.receiver, "");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-display-stream: %s\n", error.what());
    return 1;
  }
  return 0;
}
