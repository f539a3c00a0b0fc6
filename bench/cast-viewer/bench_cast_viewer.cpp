// bench-cast-viewer: of the frames a headset sends, how many the casting
// viewer draws, on both roads a picture takes into the app's own window:
//   - the link: H.264 access units in castVideo frames through the service,
//     decoded by the web view (the headset sends a frame every 1/30 s while
//     at most three wait for their acknowledgement);
//   - WebRTC: the headset's offer answered by the app itself (the web view
//     has no RTCPeerConnection), its decoded pictures handed to the page;
//     in VP8 and in H.264, from two senders: the WebRTC library the service
//     uses, in this process, and headless Chromium (a canvas of moving
//     content, its own capture timing and encoders).
// At 640x360 and 1920x1080, 30 frames a second, in the docked viewer of the
// Casting page of the real ombrel-desktop (with its service) on a private
// 1920x1080 X server with openbox, a session bus and an unlocked keyring.
// Each run watches anew, lets the picture settle for 2 s and counts for the
// given seconds: frames sent (the headset's, or its encoder's frames sent on
// WebRTC), frames the viewer drew, their share beside the goal (at least
// 95 % of the frames sent at 30 a second), and the viewer's statistics line;
// then min / median / max over the rounds. On the link also the time from
// the watch to the first frame drawn (the first run's is the first watch of
// the app's run; goal: within 1 s). Prints figures; asserts nothing.
//
//   bench-cast-viewer [rounds, default 3] [seconds per run, default 10]
//
// OMBREL_BENCH_ROADS (e.g. "link,vp8,h264"), OMBREL_BENCH_SENDERS
// ("native,chromium") and OMBREL_BENCH_SIZES (e.g. "640x360,1920x1080")
// choose the runs.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/casting/casting_test_support.hpp"
#include "tests/support/desktop_session.hpp"
#include "bench/support/figures.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/desktop_app_with_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/webkit_driver.hpp"
#include "tests/support/webrtc_headset.hpp"
#include "tests/support/x_display.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using ombrel::testing::WebKitDriver;
namespace fs = std::filesystem;

enum : uint8_t { kHello = 1, kCastRequest = 28, kCastEvent = 29, kCastVideo = 32 };
constexpr auto kSettle = 2s;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The headset's main-port channel on the service's link relay. One thread
// at a time uses it.
class Headset {
 public:
  Headset(uint16_t port, const ombrel::testing::LinkConfiguration& configuration)
      : link_(port, configuration.fingerprint), main_(link_, 1) {
    if (!link_.authenticate(configuration.token) || !main_.open()) throw std::runtime_error("the link did not open");
    send(kHello, "{}");
    send(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
  }
  void send(uint8_t kind, std::string_view body) { main_.send(kind, 0, ++sequence_, body); }
  // The next castRequest within `limit`.
  std::optional<Json> next(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      auto frame = main_.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
      if (!frame || frame->kind != kCastRequest) continue;
      auto body = Json::parse(frame->text(), nullptr, false);
      if (body.is_object()) return body;
    }
    return std::nullopt;
  }
  std::optional<Json> hear(const std::string& type, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto body = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!body) continue;
      if (body->value("type", "") == "candidate") candidates.push_back(*body);
      if (body->value("type", "") == type) return body;
    }
    return std::nullopt;
  }
  std::vector<Json> candidates;  // the app's ICE candidates heard so far

 private:
  ombrel::testing::HeadsetLink link_;
  ombrel::testing::ServiceChannel main_;
  uint32_t sequence_ = 0;
};

// Two seconds of a headset's H.264 at one size, made once: a keyframe, then
// 59 frames that follow it (so the cycle can start over at any keyframe).
struct LinkClip {
  LinkClip(int width, int height) {
    ombrel_desktop::testing::Encoder encoder(width, height, "main");
    for (int i = 0; i < 60; ++i) units.push_back(encoder.next(i == 0).first);
  }
  std::vector<std::string> units;
};

// Link video on a thread of its own: a frame every 1/30 s while at most
// three wait for their acknowledgement, from a clip made beforehand (the
// headset's encoder is not this benchmark's); a keyframe request starts the
// clip over.
class LinkCast {
 public:
  LinkCast(Headset& headset, std::string session, int width, int height, const LinkClip& clip)
      : clip_(clip), thread_([this, &headset, session, width, height] { run(headset, session, width, height); }) {}
  ~LinkCast() {
    stop_ = true;
    thread_.join();
  }
  uint32_t sent() const { return sent_; }
  uint32_t acked() const { return acked_; }
  // When the first frame was acknowledged (drawn), once it was.
  std::optional<Clock::time_point> firstAck() const {
    auto at = firstAck_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  void run(Headset& headset, const std::string& session, int width, int height) {
    size_t next = 0;
    std::set<uint32_t> acked;
    auto tick = Clock::now();
    while (!stop_) {
      if (sent_ - acked.size() < 3) {
        uint32_t number = sent_ + 1;
        headset.send(kCastVideo, ombrel_desktop::testing::packet(next == 0, session, number, uint16_t(width),
                                                                 uint16_t(height), clip_.units[next]));
        next = (next + 1) % clip_.units.size();
        sent_ = number;
      }
      tick += std::chrono::microseconds(33333);
      for (auto now = Clock::now(); now < tick; now = Clock::now()) {
        auto body = headset.next(std::chrono::duration_cast<std::chrono::milliseconds>(tick - now));
        if (!body || body->value("session", "") != session) continue;
        if (body->value("type", "") == "keyframe") next = 0;
        if (body->value("type", "") == "ack") {
          if (acked.empty()) firstAck_ = Clock::now().time_since_epoch().count();
          acked.insert(body->value("frame", 0u));
          acked_ = uint32_t(acked.size());
        }
      }
    }
  }
  const LinkClip& clip_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> sent_{0}, acked_{0};
  std::atomic<Clock::rep> firstAck_{0};
  std::thread thread_;
};

// The headset's WebRTC end, whichever sends.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual std::string offer() = 0;  // "error: ..." when none
  virtual std::optional<std::string> answered(const std::string& sdp) = 0;
  virtual void addCandidate(const Json& candidate) = 0;
  virtual std::vector<Json> takeCandidates() = 0;
  virtual double framesSent() = 0;
};

class NativeSender : public Sender {
 public:
  NativeSender(int width, int height, const std::string& codec) : headset_({.width = width, .height = height, .codec = codec}) {}
  std::string offer() override { return headset_.offer(); }
  std::optional<std::string> answered(const std::string& sdp) override { return headset_.answered(sdp); }
  void addCandidate(const Json& c) override {
    headset_.peer->addIceCandidate(c["candidate"], c.value("index", 0), c.value("mid", ""), nullptr);
  }
  std::vector<Json> takeCandidates() override { return headset_.takeCandidates(); }
  double framesSent() override {
    auto stats = headset_.stats();
    return stats.outbound && stats.outbound->framesSent ? *stats.outbound->framesSent : 0.0;
  }

 private:
  ombrel::testing::WebRtcHeadset headset_;
};

// Headless Chromium sending a canvas of moving content redrawn 30 times a
// second, in one codec, its resolution kept when the encoder falls behind.
constexpr const char* kChromiumSender = R"(window.sender = (() => {
  const candidates = [];
  let pc = null, timer = null;
  return {
    async offer(width, height, codec) {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      let n = 0;
      timer = setInterval(() => {
        n += 1;
        const gradient = g.createLinearGradient(0, 0, width, height);
        gradient.addColorStop(0, 'hsl(' + (n * 3 % 360) + ', 60%, 40%)');
        gradient.addColorStop(1, 'hsl(' + ((n * 3 + 180) % 360) + ', 60%, 60%)');
        g.fillStyle = gradient;
        g.fillRect(0, 0, width, height);
        for (let i = 0; i < 40; i += 1) {
          g.fillStyle = 'hsl(' + (i * 37 % 360) + ', 80%, 50%)';
          g.fillRect((i * 97 + n * (i % 7 + 2)) % width, (i * 53 + n * 3) % height, width / 12, height / 12);
        }
      }, 1000 / 30);
      const track = canvas.captureStream(30).getVideoTracks()[0];
      pc = new RTCPeerConnection({ iceServers: [] });
      pc.onicecandidate = (e) => {
        if (e.candidate) candidates.push({ candidate: e.candidate.candidate, mid: e.candidate.sdpMid || '', index: e.candidate.sdpMLineIndex || 0 });
      };
      const transceiver = pc.addTransceiver(track, { direction: 'sendonly', sendEncodings: [{ maxFramerate: 30, maxBitrate: width * height >= 921600 ? 8000000 : 2500000 }] });
      const parameters = transceiver.sender.getParameters();
      parameters.degradationPreference = 'maintain-resolution';
      await transceiver.sender.setParameters(parameters).catch(() => {});
      const wanted = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/' + codec &&
        (codec !== 'H264' || (/profile-level-id=42e01f/.test(c.sdpFmtpLine || '') && /packetization-mode=1/.test(c.sdpFmtpLine || ''))));
      if (!wanted.length) throw new Error('Chromium sends no ' + codec);
      transceiver.setCodecPreferences(wanted);
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    },
    async answered(sdp) { await pc.setRemoteDescription({ type: 'answer', sdp }); return ''; },
    async add(candidate, mid, index) { await pc.addIceCandidate({ candidate, sdpMid: mid, sdpMLineIndex: index }).catch(() => {}); return true; },
    take() { return candidates.splice(0); },
    async sent() {
      let frames = 0;
      (await pc.getStats()).forEach((s) => { if (s.type === 'outbound-rtp' && s.kind === 'video') frames = s.framesSent || 0; });
      return frames;
    },
    close() { if (timer) clearInterval(timer); if (pc) pc.close(); return true; },
  };
})(); true)";

class ChromiumSender : public Sender {
 public:
  ChromiumSender(ombrel::testing::BrowserHarness& browser, int width, int height, const std::string& codec)
      : browser_(browser), width_(width), height_(height), codec_(codec) {
    browser_.evaluate(kChromiumSender, "peer");
  }
  ~ChromiumSender() override {
    try {
      browser_.evaluate("window.sender.close()", "peer");
    } catch (const std::exception&) {
    }
  }
  std::string offer() override {
    try {
      return browser_.evaluate("window.sender.offer(" + std::to_string(width_) + ", " + std::to_string(height_) + ", " +
                                   Json(codec_).dump() + ")",
                               "peer")
          .get<std::string>();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  std::optional<std::string> answered(const std::string& sdp) override {
    try {
      browser_.evaluate("window.sender.answered(" + Json(sdp).dump() + ")", "peer");
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  void addCandidate(const Json& c) override {
    browser_.evaluate("window.sender.add(" + c["candidate"].dump() + ", " + Json(c.value("mid", "")).dump() + ", " +
                          std::to_string(c.value("index", 0)) + ")",
                      "peer");
  }
  std::vector<Json> takeCandidates() override {
    auto taken = browser_.evaluate("window.sender.take()", "peer");
    return taken.is_array() ? taken.get<std::vector<Json>>() : std::vector<Json>{};
  }
  double framesSent() override { return browser_.evaluate("window.sender.sent()", "peer").get<double>(); }

 private:
  ombrel::testing::BrowserHarness& browser_;
  int width_, height_;
  std::string codec_;
};

struct Figures {
  double sent = 0, drawn = 0, seconds = 0;
  std::optional<double> firstPictureMs;  // the link's: from the watch to the first frame drawn
  std::string stats;
  double share() const { return sent > 0 ? 100.0 * drawn / sent : 0; }
};

class Bench {
 public:
  Bench() : display_({.width = 1920, .height = 1080, .windowManager = true}), session_(desktop_.home.path(), {}) {
    if (!session_.error().empty()) throw std::runtime_error(session_.error());
    desktop_.extraEnvironment = {{"DISPLAY", display_.name()},
                                 {"NO_AT_BRIDGE", "1"},
                                 {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
                                 {"OMBREL_DESKTOP_AUTOMATION", "1"},
                                 {"WEBKIT_INSPECTOR_SERVER", driver_.inspectorAddress()}};
    if (auto failed = desktop_.start(true); !failed.empty()) throw std::runtime_error(failed);
    driver_.startSession();
    headset_ = std::make_unique<Headset>(desktop_.linkPort, desktop_.configuration);
  }

  Figures run(const std::string& road, const std::string& from, int width, int height, std::chrono::seconds seconds) {
    // The headset's clip is made before the watch, not while it waits.
    auto& clip = clips_.try_emplace(width * 100000 + height, width, height).first->second;
    // A fresh Casting page watches anew.
    driver_.navigate("ombrel://app/classic.html?tool=viewer");
    auto watch = headset_->hear("watch", 30s);
    if (!watch) throw std::runtime_error("the viewer did not watch");
    const auto watched = Clock::now();
    const std::string session = (*watch)["session"];
    headset_->candidates.clear();
    Figures figures;
    if (road == "link") {
      headset_->send(kCastEvent, Json{{"type", "stream"}, {"session", session}, {"route", "usb"}}.dump());
      LinkCast cast(*headset_, session, width, height, clip);
      if (!driver_.waitFor("return document.querySelector('.viewer-pill').textContent === 'Live'", 30s))
        throw std::runtime_error("the link picture did not go live");
      std::this_thread::sleep_for(kSettle);
      figures = count(seconds, [&] { return double(cast.sent()); });
      if (auto first = cast.firstAck()) figures.firstPictureMs = std::chrono::duration<double, std::milli>(*first - watched).count();
    } else {
      const std::string codec = road == "vp8" ? "VP8" : "H264";
      std::unique_ptr<Sender> sender;
      if (from == "chromium") {
        if (!browser_) browser_ = std::make_unique<ombrel::testing::BrowserHarness>();
        sender = std::make_unique<ChromiumSender>(*browser_, width, height, codec);
      } else {
        sender = std::make_unique<NativeSender>(width, height, codec);
      }
      answer(*sender, session);
      std::this_thread::sleep_for(kSettle);
      figures = count(seconds, [&] { return sender->framesSent(); });
    }
    headset_->send(kCastEvent, Json{{"type", "stop"}, {"session", session}}.dump());
    driver_.waitFor("return document.querySelector('.viewer-pill').textContent === 'Stopped'", 10s);
    return figures;
  }

 private:
  // Frames sent and drawn over `seconds`.
  Figures count(std::chrono::seconds seconds, const std::function<double()>& sent) {
    auto drawn = [&] { return driver_.execute("return window.__ombrelViewer.debug().drawn").get<double>(); };
    double sent0 = sent(), drawn0 = drawn();
    auto start = Clock::now();
    std::this_thread::sleep_for(seconds);
    Figures f;
    f.sent = sent() - sent0;
    f.drawn = drawn() - drawn0;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.stats = driver_.execute("return document.querySelector('.viewer-stats').textContent").get<std::string>();
    return f;
  }

  // The headset's offer, the app's answer, candidates both ways (loopback
  // only: other addresses of this machine may not reach each other) until
  // the viewer is live.
  void answer(Sender& sender, const std::string& session) {
    std::string offer = sender.offer();
    if (offer.rfind("error", 0) == 0) throw std::runtime_error(offer);
    headset_->send(kCastEvent, Json{{"type", "offer"}, {"session", session}, {"sdp", offer}}.dump());
    auto answer = headset_->hear("answer", 20s);
    if (!answer) throw std::runtime_error("the app did not answer");
    if (auto failed = sender.answered((*answer)["sdp"])) throw std::runtime_error(*failed);
    auto loopback = [](const Json& c) { return c.value("candidate", "").find(" 127.0.0.1 ") != std::string::npos; };
    size_t seen = 0;
    bool live = ombrel::testing::eventually([&] {
      for (; seen < headset_->candidates.size(); ++seen) {
        const auto& c = headset_->candidates[seen];
        if (c.value("session", "") == session && loopback(c)) sender.addCandidate(c);
      }
      for (const auto& c : sender.takeCandidates())
        if (loopback(c))
          headset_->send(kCastEvent, Json{{"type", "candidate"}, {"session", session}, {"candidate", c["candidate"]},
                                          {"mid", c["mid"]}, {"index", c["index"]}}.dump());
      (void)headset_->hear("candidate", 100ms);
      try {
        return driver_.execute("return document.querySelector('.viewer-pill').textContent").get<std::string>() == "Live";
      } catch (const WebKitDriver::Error&) {
        return false;
      }
    }, 40s);
    if (!live) throw std::runtime_error("the WebRTC picture did not go live");
  }

  ombrel::testing::DesktopAppWithService desktop_;
  ombrel::testing::XDisplay display_;
  ombrel::testing::DesktopSession session_;
  WebKitDriver driver_;
  std::unique_ptr<Headset> headset_;
  std::unique_ptr<ombrel::testing::BrowserHarness> browser_;  // made for the first Chromium run
  std::map<int, LinkClip> clips_;                                // by size
};

std::vector<std::string> listOf(const char* variable, const std::string& fallback) {
  const char* given = std::getenv(variable);
  std::stringstream in(given && *given ? given : fallback);
  std::vector<std::string> out;
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::max(2, std::atoi(argv[2])) : 10);
  const auto roads = listOf("OMBREL_BENCH_ROADS", "link,vp8,h264");
  const auto sizes = listOf("OMBREL_BENCH_SIZES", "640x360,1920x1080");
  const auto senders = listOf("OMBREL_BENCH_SENDERS", "native,chromium");
  if (auto missing = WebKitDriver::missing(); !missing.empty()) {
    std::fprintf(stderr, "bench-cast-viewer needs %s\n", missing.c_str());
    return 1;
  }
  std::printf("frames the casting viewer draws of those the headset sends at 30 a second (goal: at least 95 %%)\n");
  std::printf("%d rounds of %lld s per run, load average at the start %s\n\n", rounds,
              static_cast<long long>(seconds.count()), loadAverage().c_str());
  std::map<std::string, std::vector<double>> shares, rates, firsts;
  try {
    Bench bench;
    for (int round = 1; round <= rounds; ++round) {
      for (const auto& size : sizes) {
        int width = 0, height = 0;
        if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) continue;
        for (const auto& road : roads) {
          for (const auto& from : road == "link" ? std::vector<std::string>{"headset"} : senders) {
            Figures f = bench.run(road, from, width, height, seconds);
            const std::string key = road + "/" + from + " " + size;
            shares[key].push_back(f.share());
            rates[key].push_back(f.drawn / f.seconds);
            std::string first;
            if (f.firstPictureMs) {
              char text[80];
              std::snprintf(text, sizeof text, "  first picture %.0f ms after the watch (goal 1000)", *f.firstPictureMs);
              first = text;
              firsts[key].push_back(*f.firstPictureMs);
            }
            std::printf("round %d  %-14s %-10s sent %5.0f (%4.1f fps)  drawn %5.0f (%4.1f fps)  %5.1f %% (goal 95 %%)  "
                        "\"%s\"%s  load %s\n",
                        round, (road + "/" + from).c_str(), size.c_str(), f.sent, f.sent / f.seconds, f.drawn,
                        f.drawn / f.seconds, f.share(), f.stats.c_str(), first.c_str(), loadAverage().c_str());
            std::fflush(stdout);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-cast-viewer: %s\n", e.what());
    return 1;
  }
  std::printf("\nmin / median / max over the rounds\n");
  for (const auto& [key, values] : shares)
    std::printf("%-24s drawn of sent %s %%   drawn %s fps%s\n", key.c_str(), ombrel::bench::spread(values).c_str(),
                ombrel::bench::spread(rates[key]).c_str(),
                firsts.count(key) ? ("   first picture " + ombrel::bench::spread(firsts[key]) + " ms").c_str() : "");
  return 0;
}
