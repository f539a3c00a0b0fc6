// The pages in the engine users run: the real ombrel-desktop on its own X
// server, its WebKitGTK views driven through WebKit's WebDriver, the real
// service and a simulated headset on the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/core/casting/casting_test_support.hpp"
#include "app/core/app_config.hpp"
#include "app/core/packs/install_links.hpp"
#include "app/core/page_test_support.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "tests/support/webkit_driver.hpp"
#include "tests/support/webrtc_headset.hpp"
#include "tests/support/x_display.hpp"
#include "common/paths.hpp"

namespace ombrel_desktop {
namespace {

using namespace testing;
using ombrel::testing::WebKitDriver;
using ombrel::testing::WebRtcHeadset;
using ombrel::testing::XDisplay;

// Text of the first element matching `selector` in the current window, "" without one.
std::string textOf(WebKitDriver& driver, const std::string& selector) {
  auto value = driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                              Json::array({selector}));
  return value.is_string() ? value.get<std::string>() : "";
}

// Presses the first element matching `selector` in the page (its click handler runs).
void pressIn(WebKitDriver& driver, const std::string& selector) {
  auto found = driver.execute("const e = document.querySelector(arguments[0]); if (e) e.click(); return Boolean(e);",
                              Json::array({selector}));
  ASSERT_EQ(found, true) << selector;
}

std::string probe(const fs::path& file) {
  ChildProcess child({.arguments = {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                                    file.string()},
                      .environment = {},
                      .pipeStdin = false,
                      .inChild = {}});
  child.waitExit(60s);
  return child.stdoutText() + child.stderrText();
}

class WebViewPage : public AppPage {
 protected:
  void SetUp() override {
    if (auto what = WebKitDriver::missing(); !what.empty()) GTEST_SKIP() << what;
    if (XDisplay::which("Xvfb").empty() || XDisplay::which("ffprobe").empty()) GTEST_SKIP() << "needs Xvfb and ffprobe";
    display_ = std::make_unique<XDisplay>(XDisplay::Options{.width = 1280, .height = 900, .windowManager = true});
    driver_ = std::make_unique<WebKitDriver>();
    tmuxSocket_ = desktop_.home.path() + "/previews.sock";
    desktop_.extraEnvironment = {{"DISPLAY", display_->name()},
                         {"NO_AT_BRIDGE", "1"},
                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                         {"OMBREL_DESKTOP_AUTOMATION", "1"},
                         {"WEBKIT_INSPECTOR_SERVER", driver_->inspectorAddress()},
                         {"OMBREL_TMUX_BINARY", std::string(OMBREL_BIN_DIR) + "/ombrel-tmux"},
                         {"OMBREL_TMUX_SOCKET", tmuxSocket_}};
    needsChromium_ = false;
    AppPage::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_THROW(driver_->startSession()) << desktop_.app->stderrText();
  }

  void TearDown() override {
    driver_.reset();
    AppPage::TearDown();
    if (!tmuxSocket_.empty())
      ChildProcess({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-S", tmuxSocket_, "kill-server"},
                    .environment = {},
                    .pipeStdin = false,
                    .inChild = {}})
          .waitExit(10s);
  }

  // Looks at the screen as a person would: a screenshot of the X display,
  // kept in OMBREL_WEBVIEW_SHOTS when that names a folder.
  void shoot(const std::string& name) {
    auto folder = ombrel::environment("OMBREL_WEBVIEW_SHOTS");
    if (!folder || folder->empty()) return;
    std::string xwd = desktop_.home.path() + "/" + name + ".xwd";
    display_->run({"xwd", "-root", "-silent", "-out", xwd});
    ChildProcess({.arguments = {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", xwd, *folder + "/" + name + ".png"},
                  .environment = {},
                  .pipeStdin = false,
                  .inChild = {}})
        .waitExit(30s);
  }

  // Sends link video for `session` until `done` says so: each frame after the
  // previous one's acknowledgement, about 30 a second.
  void castUntil(Headset& headset, const std::string& session, int width, int height, std::set<uint32_t>& acked,
                 const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    Encoder encoder(width, height, "main");
    ASSERT_TRUE(encoder.ok());
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (uint32_t frame = 1; !done(); ++frame) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << desktop_.app->stderrText();
      auto [unit, key] = encoder.next(frame == 1);
      headset.send(kCastVideo, packet(key, session, frame, uint16_t(width), uint16_t(height), unit));
      auto ack = headset.hear("ack", 10s);
      ASSERT_TRUE(ack) << "frame " << frame << "\n" << desktop_.app->stderrText();
      acked.insert((*ack)["frame"].get<uint32_t>());
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + 33ms);  // the headset's frame pace
    }
  }

  // Link video for `session` as a headset sends it: a frame every 1/30 s
  // while at most three wait for their acknowledgement, each showing the
  // milliseconds since `epoch` (burnClock), until `done` says so (it sees
  // when the first acknowledgement came).
  struct PacedCast {
    uint32_t sent = 0;
    std::set<uint32_t> acked;
    std::optional<std::chrono::steady_clock::time_point> firstAck;
    std::vector<uint32_t> clocks;  // the clock each frame shows, by frame number - 1
    std::optional<uint32_t> firstAcked;  // the frame the first acknowledgement was for
    std::chrono::steady_clock::time_point lastSent;
  };
  PacedCast castPaced(Headset& headset, const std::string& session, int width, int height,
                      std::chrono::steady_clock::time_point epoch, const std::function<bool(const PacedCast&)>& done,
                      std::chrono::milliseconds limit) {
    PacedCast cast;
    Encoder encoder(width, height, "main");
    EXPECT_TRUE(encoder.ok());
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto tick = std::chrono::steady_clock::now();
    bool keyframe = true;
    while (!done(cast) && std::chrono::steady_clock::now() < deadline) {
      if (cast.sent - cast.acked.size() < 3) {
        auto clock = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch);
        auto [unit, key] = encoder.next(keyframe || cast.sent % 60 == 0, uint32_t(clock.count()));
        keyframe = false;
        ++cast.sent;
        cast.clocks.push_back(uint32_t(clock.count()));
        cast.lastSent = std::chrono::steady_clock::now();
        headset.send(kCastVideo, packet(key, session, cast.sent, uint16_t(width), uint16_t(height), unit));
      }
      // The acknowledgements that come until the next frame is due.
      tick += std::chrono::microseconds(33333);
      for (auto now = std::chrono::steady_clock::now(); now < tick; now = std::chrono::steady_clock::now()) {
        auto frame = headset.main.read(std::chrono::duration_cast<std::chrono::milliseconds>(tick - now) + 1ms);
        if (!frame || frame->kind != kCastRequest) continue;
        auto body = Json::parse(frame->text(), nullptr, false);
        if (!body.is_object()) continue;
        headset.heard.push_back(body);
        if (body.value("session", "") != session) continue;
        if (body.value("type", "") == "keyframe") keyframe = true;
        if (body.value("type", "") != "ack") continue;
        cast.acked.insert(body.value("frame", 0u));
        if (!cast.firstAck) {
          cast.firstAck = std::chrono::steady_clock::now();
          cast.firstAcked = body.value("frame", 0u);
        }
      }
    }
    return cast;
  }

  void press(const std::string& selector) { pressIn(*driver_, selector); }

  // The Casting page in the main window with a headset present: its first watch.
  std::optional<Json> openViewer(Headset& headset) {
    headset.send(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
    driver_->navigate("ombrel://app/classic.html?tool=viewer");
    return headset.hear("watch", 30s);
  }

  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<WebKitDriver> driver_;
  std::string tmuxSocket_;
};

TEST_F(WebViewPage, LinkVideoPlaysInTheAppsOwnViewerAndEveryDrawnFrameIsAcknowledged) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  auto watch = openViewer(headset);
  ASSERT_TRUE(watch) << desktop_.app->stderrText();
  auto heardWatch = std::chrono::steady_clock::now();
  EXPECT_EQ((*watch)["link"], true) << "WebKitGTK's decoder plays link video";
  const std::string session = (*watch)["session"];
  EXPECT_EQ(driver_->execute("return typeof RTCPeerConnection"), "undefined");
  // The web view's decoder takes both codecs the headset casts.
  for (const std::string codec : {"avc1.42E01E", "avc1.640028", "hvc1.1.6.L93.B0", "hev1.1.6.L93.B0"}) {
    auto supported = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
      VideoDecoder.isConfigSupported({ codec: arguments[0], codedWidth: 1280, codedHeight: 720 })
        .then((r) => done(r.supported), (e) => done(String(e)));)", Json::array({codec}));
    EXPECT_EQ(supported, true) << codec;
  }
  headset.send(kCastEvent, Json{{"type", "stream"}, {"session", session}, {"route", "usb"}}.dump());
  ASSERT_TRUE(driver_->waitFor("return document.querySelector('.viewer-message').textContent === "
                               "'Connecting to your Quest 3 over USB…'"));

  std::set<uint32_t> acked;
  std::optional<std::chrono::steady_clock::duration> firstPicture;
  castUntil(headset, session, 640, 360, acked, [&] {
    if (!firstPicture && !acked.empty()) firstPicture = std::chrono::steady_clock::now() - heardWatch;
    return acked.size() >= 40;
  });
  EXPECT_EQ(acked.size(), 40u);
  EXPECT_EQ(textOf(*driver_, ".viewer-pill"), "Live");
  if (firstPicture) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*firstPicture).count();
    RecordProperty("watch_to_first_picture_ms", std::to_string(ms));
    std::printf("link road: watch to first acknowledged picture %lld ms\n", static_cast<long long>(ms));
  }
  EXPECT_EQ(driver_->execute("return document.querySelector('.viewer-canvas').width"), 640);
  // Frames the decoder held back (it was behind, as while it starts) come
  // out together: only the newest is drawn, the older ones are dropped
  // rather than played fast, and one is drawn at least every 150 ms; the few
  // frames a headset has out while it waits for acknowledgements are all
  // drawn, however late.
  auto held = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
    import('/casting/link_video.js').then(({ heldBack }) => done([
      heldBack({ frame: 5, arrivedAt: 1000, newest: 5, lastDrawnAt: 1190, now: 1200 }),
      heldBack({ frame: 5, arrivedAt: 1100, newest: 40, lastDrawnAt: 1190, now: 1200 }),
      heldBack({ frame: 5, arrivedAt: 1000, newest: 40, lastDrawnAt: 1190, now: 1200 }),
      heldBack({ frame: 5, arrivedAt: 1000, newest: 8, lastDrawnAt: 1190, now: 1200 }),
      heldBack({ frame: 5, arrivedAt: 1000, newest: 40, lastDrawnAt: 1000, now: 1200 }),
      heldBack({ frame: 5, arrivedAt: undefined, newest: 40, lastDrawnAt: 1190, now: 1200 }),
    ]), (e) => done(String(e)));)");
  EXPECT_EQ(held, Json::array({false, false, true, false, false, false})) << held;
  ASSERT_TRUE(driver_->waitFor("return /^640×360 · \\d+ fps · .* · over USB$/.test("
                               "document.querySelector('.viewer-stats').textContent)", 10s))
      << textOf(*driver_, ".viewer-stats");
  shoot("casting-live");

  // The picture ends: its figures go with it.
  headset.send(kCastEvent, Json{{"type", "stop"}, {"session", session}}.dump());
  ASSERT_TRUE(driver_->waitFor("return document.querySelector('.viewer-pill').textContent === 'Stopped'", 10s));
  EXPECT_EQ(textOf(*driver_, ".viewer-stats"), "");
  shoot("casting-stopped");

  // A picture the engine cannot decode fails with the viewer's text instead
  // of reconnecting for ever (an SPS whose profile no decoder knows).
  driver_->click(".viewer-retry");
  auto again = headset.hear("watch", 20s);
  ASSERT_TRUE(again);
  const std::string second = (*again)["session"];
  Encoder encoder(320, 240, "main");
  auto [unit, key] = encoder.next(true);
  ASSERT_TRUE(key);
  auto sps = unit.find(std::string("\x00\x00\x01\x67", 4));
  ASSERT_NE(sps, std::string::npos);
  unit[sps + 4] = char(0xfe);  // profile_idc 254
  headset.send(kCastVideo, packet(true, second, 1, 320, 240, unit));
  ASSERT_TRUE(driver_->waitFor("return document.querySelector('.viewer-pill').textContent === 'Failed'", 20s))
      << textOf(*driver_, ".viewer-message");
  EXPECT_EQ(textOf(*driver_, ".viewer-message").rfind("This computer can't decode the headset's video (avc1.FE", 0), 0u)
      << textOf(*driver_, ".viewer-message");
  EXPECT_TRUE(headset.hear("stop", 10s));
}

// Offers `sender`'s video for `session` and trades candidates (loopback only:
// this machine's other addresses may not reach each other) until the viewer
// of the driver's current window is live.
::testing::AssertionResult answeredUntilLive(Headset& headset, WebRtcHeadset& sender, const std::string& session,
                                             WebKitDriver& driver) {
  std::string offer = sender.offer();
  if (offer.rfind("error", 0) == 0) return ::testing::AssertionFailure() << offer;
  headset.send(kCastEvent, Json{{"type", "offer"}, {"session", session}, {"sdp", offer}}.dump());
  auto answer = headset.hear("answer", 20s);
  if (!answer) return ::testing::AssertionFailure() << "no answer";
  if ((*answer)["session"] != session) return ::testing::AssertionFailure() << "answer for " << (*answer)["session"];
  if (auto failed = sender.answered((*answer)["sdp"])) return ::testing::AssertionFailure() << *failed;
  auto loopback = [](const Json& c) { return c.value("candidate", "").find(" 127.0.0.1 ") != std::string::npos; };
  size_t seen = 0;
  bool live = eventually([&] {
    for (; seen < headset.heard.size(); ++seen) {
      const auto& request = headset.heard[seen];
      if (request.value("type", "") == "candidate" && request.value("session", "") == session && loopback(request))
        sender.peer->addIceCandidate(request["candidate"], request.value("index", 0), request.value("mid", ""), nullptr);
    }
    for (const auto& c : sender.takeCandidates())
      if (loopback(c))
        headset.send(kCastEvent, Json{{"type", "candidate"}, {"session", session}, {"candidate", c["candidate"]},
                                      {"mid", c["mid"]}, {"index", c["index"]}}.dump());
    (void)headset.hear("candidate", 100ms);
    try {
      return textOf(driver, ".viewer-pill") == "Live";
    } catch (const WebKitDriver::Error&) {
      return false;
    }
  }, 40s);
  if (!live) return ::testing::AssertionFailure() << "not live: " << textOf(driver, ".viewer-message");
  return ::testing::AssertionSuccess();
}

// Whether the headset heard a request of `type` for `session`.
bool heardFor(const Headset& headset, const std::string& type, const std::string& session) {
  return std::any_of(headset.heard.begin(), headset.heard.end(), [&](const Json& r) {
    return r.value("type", "") == type && r.value("session", "") == session;
  });
}

TEST_F(WebViewPage, TheAppAnswersTheHeadsetsWebRtcOfferAndItsViewerGoesLive) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  auto watch = openViewer(headset);
  ASSERT_TRUE(watch) << desktop_.app->stderrText();
  auto heardWatch = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch->contains("answer")) << "the app's own note never reaches the headset: " << *watch;
  const std::string session = (*watch)["session"];

  auto sender = std::make_unique<WebRtcHeadset>();
  ASSERT_TRUE(answeredUntilLive(headset, *sender, session, *driver_)) << desktop_.app->stderrText();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heardWatch).count();
  RecordProperty("watch_to_first_picture_ms", std::to_string(ms));
  std::printf("local network road (the app's answer): watch to first picture %lld ms\n", static_cast<long long>(ms));
  EXPECT_TRUE(sender->connected);
  ASSERT_TRUE(driver_->waitFor("return /^640×360 · \\d+ fps · (H264|VP8|VP9|H265|AV1)$/.test("
                               "document.querySelector('.viewer-stats').textContent)", 10s))
      << textOf(*driver_, ".viewer-stats");
  EXPECT_EQ(driver_->execute("return document.querySelector('.viewer-canvas').hidden"), false);
  shoot("casting-webrtc-live");

  // The headset's peer goes away: the viewer says so as soon as the app's
  // connection drops, while the watch still stands (no stop yet) ...
  sender.reset();
  ASSERT_TRUE(eventually([&] {
    (void)headset.hear("stop", 100ms);
    return textOf(*driver_, ".viewer-pill") == "Reconnecting";
  }, 30s)) << textOf(*driver_, ".viewer-message") << "\n" << desktop_.app->stderrText();
  EXPECT_EQ(textOf(*driver_, ".viewer-message"), "Reconnecting…");
  EXPECT_FALSE(heardFor(headset, "stop", session)) << "reconnected at once instead of waiting for the headset";
  EXPECT_EQ(textOf(*driver_, ".viewer-stats"), "");
  // ... and without a picture within the stall time it watches anew.
  std::string again;
  ASSERT_TRUE(eventually([&] {
    (void)headset.hear("watch", 200ms);
    bool stopped = false;
    for (const auto& request : headset.heard) {
      std::string type = request.value("type", "");
      if (type == "stop" && request.value("session", "") == session) stopped = true;
      if (stopped && type == "watch") again = request.value("session", "");
    }
    return !again.empty();
  }, 40s)) << desktop_.app->stderrText();
  EXPECT_NE(again, session);
  sender = std::make_unique<WebRtcHeadset>();
  ASSERT_TRUE(answeredUntilLive(headset, *sender, again, *driver_)) << desktop_.app->stderrText();

  // The headset's stop ends the watch; the connection ends with it.
  headset.send(kCastEvent, Json{{"type", "stop"}, {"session", again}}.dump());
  ASSERT_TRUE(driver_->waitFor("return document.querySelector('.viewer-pill').textContent === 'Stopped'", 10s));
  EXPECT_EQ(textOf(*driver_, ".viewer-stats"), "");
}

TEST_F(WebViewPage, TheGhostCastWindowsViewerIsAnsweredByTheAppToo) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  ASSERT_TRUE(openViewer(headset)) << desktop_.app->stderrText();
  auto opened = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
    import('/common/bridge.js').then(({ invoke }) => invoke('ghost_cast_open',
      { shortcut: 'Shift+Escape', showOutline: false, recordingAspect: null }))
      .then(() => done('ok'), (e) => done(String(e)));)");
  ASSERT_EQ(opened, "ok");
  std::optional<Json> ghostWatch;
  ASSERT_TRUE(eventually([&] {
    auto heard = headset.hear("watch", 1s);
    if (heard && (*heard)["ghost"] == true) ghostWatch = heard;
    return ghostWatch.has_value();
  }, 30s)) << desktop_.app->stderrText();
  EXPECT_FALSE(ghostWatch->contains("answer")) << *ghostWatch;
  const std::string session = (*ghostWatch)["session"];
  bool found = false;
  for (const auto& handle : driver_->windowHandles()) {
    driver_->switchTo(handle);
    if (driver_->execute("return window.__ombrelWindow") == "viewer") {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << "no Ghost Cast window";
  EXPECT_EQ(driver_->execute("return typeof RTCPeerConnection"), "undefined");

  auto sender = std::make_unique<WebRtcHeadset>();
  ASSERT_TRUE(answeredUntilLive(headset, *sender, session, *driver_)) << desktop_.app->stderrText();
  EXPECT_EQ(driver_->execute("return document.querySelector('.viewer-canvas').width"), 640);
  shoot("ghost-cast-webrtc");

  // The headset's peer goes away: the Ghost Cast holds its last frame and
  // says it is reconnecting.
  sender.reset();
  ASSERT_TRUE(eventually([&] {
    (void)headset.hear("stop", 100ms);
    return textOf(*driver_, ".viewer-pill") == "Reconnecting";
  }, 30s)) << textOf(*driver_, ".viewer-message") << "\n" << desktop_.app->stderrText();
  EXPECT_FALSE(heardFor(headset, "stop", session)) << "reconnected at once instead of waiting for the headset";
}

// Each frame of a recording: its time in the file and the clock it shows
// (none where the clock cannot be read).
struct RecordedFrame {
  double seconds;
  std::optional<uint32_t> clock;
};

std::vector<RecordedFrame> recordedFrames(const fs::path& file) {
  ChildProcess times({.arguments = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "frame=pts_time", "-of", "csv=p=0", file.string()},
                      .environment = {},
                      .pipeStdin = false,
                      .inChild = {}});
  times.waitExit(120s);
  // The frames as they are, none added or dropped, made small and grey.
  constexpr int kWidth = 320, kHeight = 180;
  ChildProcess grabs({.arguments = {"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough",
                                    "-vf", "scale=320:180,format=gray", "-f", "rawvideo", "-"},
                      .environment = {},
                      .pipeStdin = false,
                      .inChild = {}});
  grabs.waitExit(120s);
  std::string pixels = grabs.stdoutText();
  std::istringstream lines(times.stdoutText());
  std::vector<RecordedFrame> frames;
  size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    char* end = nullptr;
    double seconds = std::strtod(line.c_str(), &end);
    if (end == line.c_str()) continue;  // a frame without a time is none of the file's
    RecordedFrame frame{seconds, std::nullopt};
    if ((index + 1) * kWidth * kHeight <= pixels.size())
      frame.clock = readClock(reinterpret_cast<const uint8_t*>(pixels.data()) + index * kWidth * kHeight, kWidth, kWidth,
                              kHeight);
    frames.push_back(frame);
  }
  return frames;
}

double fileDuration(const fs::path& file) {
  ChildProcess child({.arguments = {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                    "csv=p=0", file.string()},
                      .environment = {},
                      .pipeStdin = false,
                      .inChild = {}});
  child.waitExit(60s);
  try {
    return std::stod(child.stdoutText());
  } catch (const std::exception&) {
    return -1;
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A Ghost Cast of a headset whose picture shows a clock, recorded for ten
// seconds: the file holds what the page drew from its first picture to its
// stop (the last picture held until then), and the clock moves on between
// its frames as their times do, so it plays at the real speed.
TEST_F(WebViewPage, AGhostCastRecordingLastsAsLongAsTheCastAndPlaysInTrueTime) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  ASSERT_TRUE(openViewer(headset)) << desktop_.app->stderrText();
  EXPECT_EQ(driver_->execute("return MediaRecorder.isTypeSupported('video/mp4;codecs=avc1')"), true);
  auto opened = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
    import('/common/bridge.js').then(({ invoke }) => invoke('ghost_cast_open',
      { shortcut: 'Shift+Escape', showOutline: true, recordingAspect: '16:9' }))
      .then(() => done('ok'), (e) => done(String(e)));)");
  ASSERT_EQ(opened, "ok");
  // The Ghost Cast window's page watches anew and records what it draws.
  std::optional<Json> ghostWatch;
  ASSERT_TRUE(eventually([&] {
    auto heard = headset.hear("watch", 1s);
    if (heard && (*heard)["ghost"] == true) ghostWatch = heard;
    return ghostWatch.has_value();
  }, 30s)) << desktop_.app->stderrText();
  const std::string session = (*ghostWatch)["session"];
  headset.send(kCastEvent, Json{{"type", "stream"}, {"session", session}, {"route", "network"}}.dump());

  // The recording starts with the first drawn frame, acknowledged at once.
  const auto epoch = std::chrono::steady_clock::now();
  constexpr auto kRecorded = 10s;
  auto cast = castPaced(headset, session, 640, 360, epoch, [&](const PacedCast& c) {
    return c.firstAck && std::chrono::steady_clock::now() - *c.firstAck >= kRecorded;
  }, 90s);
  ASSERT_TRUE(cast.firstAck && cast.firstAcked) << "nothing was drawn\n" << desktop_.app->stderrText();
  ASSERT_TRUE(driver_->switchToWindowShowing("classic.html", 10s));
  for (const auto& handle : driver_->windowHandles()) {
    driver_->switchTo(handle);
    if (driver_->execute("return window.__ombrelWindow") == "main") break;
  }
  auto closed = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
    import('/common/bridge.js').then(({ invoke }) => invoke('ghost_cast_close', {}))
      .then(() => done('ok'), (e) => done(String(e)));)");
  ASSERT_EQ(closed, "ok");
  const auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver_->waitFor("return /Recording saved to /.test(document.querySelector('.viewer-recording-result').textContent)", 30s))
      << textOf(*driver_, ".viewer-recording-result") << desktop_.app->stderrText();
  const auto savedAt = std::chrono::steady_clock::now();
  std::string text = textOf(*driver_, ".viewer-recording-result");
  EXPECT_EQ(text.find("Recording stopped"), std::string::npos) << text;
  fs::path file = text.substr(text.find("Recording saved to ") + 19);
  EXPECT_EQ(file.parent_path(), fs::path(desktop_.home.path()) / "Videos" / "Ombrel");
  std::string probed = probe(file);
  ASSERT_TRUE(std::regex_search(probed, std::regex(R"(^h264,1920,1080,\d+\s*$)"))) << probed;

  auto since = [&](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  // The cast as the headset saw it: from the first acknowledged picture to
  // the last one it sent; the recording stood a little longer, until the
  // page stopped it (before the result was shown).
  const double wall = since(*cast.firstAck, cast.lastSent);
  const double stood = since(*cast.firstAck, savedAt);
  const uint32_t firstDrawn = cast.clocks.at(*cast.firstAcked - 1);
  const uint32_t lastDrawn = cast.clocks.at(*cast.acked.rbegin() - 1);
  const double duration = fileDuration(file);
  auto frames = recordedFrames(file);
  std::vector<RecordedFrame> read;
  for (const auto& f : frames)
    if (f.clock) read.push_back(f);
  std::set<uint32_t> shown;
  for (const auto& f : read) shown.insert(*f.clock);
  std::printf("recorded %.2f s of a %.2f s Ghost Cast (saved %.2f s after its first picture): %zu frames (%.1f a "
              "second), %zu of the headset's %u frames (%zu drawn)\n",
              duration, wall, stood, frames.size(), double(frames.size()) / std::max(duration, 0.001), shown.size(),
              cast.sent, cast.acked.size());
  ASSERT_FALSE(frames.empty());
  auto clockText = [](std::optional<uint32_t> clock) {
    char text[32] = "unread";
    if (clock) std::snprintf(text, sizeof text, "%.3f s", *clock / 1000.0);
    return std::string(text);
  };
  std::printf("clock: first drawn %.3f s, first in the file %s; last drawn %.3f s (last sent %.3f s), last in the file "
              "%.3f s; the cast ended %.3f s and the close was asked %.3f s after the first picture\n",
              firstDrawn / 1000.0, clockText(frames.front().clock).c_str(), lastDrawn / 1000.0,
              cast.clocks.back() / 1000.0, shown.empty() ? 0.0 : *shown.rbegin() / 1000.0, wall,
              since(*cast.firstAck, closedAt));
  ASSERT_GE(read.size(), frames.size() * 9 / 10) << "the clock is unreadable in most frames";
  ASSERT_GE(read.size(), 30u);

  // Nothing lost at either end: the file begins with the first picture the
  // page drew and reaches its last one; it lasts at least as long as the
  // headset sent pictures (a file that plays too fast, or lost its start or
  // end, is shorter) and no longer than the recording stood.
  EXPECT_EQ(frames.front().clock, std::optional<uint32_t>(firstDrawn)) << "the file lost the start of the cast";
  EXPECT_GE(*shown.rbegin(), lastDrawn) << "the file lost the end of the cast";
  EXPECT_GE(duration, wall - 0.1) << "the file is shorter than the cast";
  EXPECT_LE(duration, stood * 1.05) << "the file is longer than the recording stood";

  // The live part of the file runs to the first frame of the last picture;
  // the page then held that picture until the stop. Over the live part the
  // clock's advance between frames is their times' advance: compared
  // between the first and the last second, and frame by frame as the gap
  // between the clock and the frame's time, which stays the same but for
  // the moments a frame waits to be drawn.
  auto lastPicture = std::find_if(read.begin(), read.end(), [&](const auto& f) { return *f.clock == *shown.rbegin(); });
  const std::vector<RecordedFrame> live(read.begin(), lastPicture + 1);
  std::vector<double> gaps;
  for (const auto& f : live) gaps.push_back(*f.clock / 1000.0 - f.seconds);
  auto gapsWithin = [&](double from, double to) {
    std::vector<double> out;
    for (const auto& f : live)
      if (f.seconds >= from && f.seconds < to) out.push_back(*f.clock / 1000.0 - f.seconds);
    return out;
  };
  const double span = live.back().seconds - live.front().seconds;
  ASSERT_GT(span, 5.0);
  const double drift = median(gapsWithin(live.back().seconds - 1, live.back().seconds + 1)) -
                       median(gapsWithin(live.front().seconds, live.front().seconds + 1));
  EXPECT_LT(std::abs(drift), span * 0.05) << "the clock moved " << span + drift << " s in " << span << " s of the file";
  const double typical = median(gaps);
  size_t near = std::count_if(gaps.begin(), gaps.end(), [&](double g) { return std::abs(g - typical) <= 0.5; });
  EXPECT_GE(near, gaps.size() * 9 / 10) << "frames whose clock is off their time by more than 0.5 s: "
                                        << gaps.size() - near << " of " << gaps.size();
}

TEST_F(WebViewPage, ToolPageSectionsShowTheirDataAndTheConnectionMenuStaysWhole) {
  ChildProcess tmux({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-f", "/dev/null", "-S", tmuxSocket_,
                                   "new-session", "-d", "-s", "work", "-x", "80", "-y", "24",
                                   "printf 'preview-marker-42\\n'; exec sleep 600"},
                     .environment = {{"HOME", desktop_.home.path()}},
                     .pipeStdin = false,
                     .inChild = {}});
  ASSERT_EQ(tmux.waitExit(20s), 0) << tmux.stderrText();

  driver_->navigate("ombrel://app/classic.html?tool=status");
  ASSERT_TRUE(driver_->waitFor("return document.querySelectorAll('#services .service .pill.running').length === 2", 45s))
      << desktop_.app->stderrText();
  shoot("tool-status");
  // A service's arguments wrap between words, never inside one as short as
  // a port number, however narrow the card; the pairing field shows its
  // whole placeholder.
  driver_->execute(R"(document.getElementById('services').style.width = '230px';
    window.__pairingHidden = document.getElementById('pairing').hidden;
    document.getElementById('pairing').hidden = false;)");
  shoot("tool-status-narrow");
  // Measured in one go with the card shown again: a status update in
  // between hides the card of a service without pairing.
  auto layout = driver_->execute(R"(const services = document.getElementById('services');
    services.style.width = '230px';
    document.getElementById('pairing').hidden = false;
    const split = [];
    for (const arg of services.querySelectorAll('.service .args .arg')) {
      if (arg.textContent.length > 24) continue;
      const range = document.createRange();
      range.selectNodeContents(arg);
      if (new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size > 1) split.push(arg.textContent);
    }
    const args = services.querySelectorAll('.service .args .arg').length;
    services.style.width = '';
    const card = document.getElementById('pairing');
    const input = document.getElementById('pairing-code');
    const style = getComputedStyle(input);
    const g = document.createElement('canvas').getContext('2d');
    g.font = style.font;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const result = { split, args, placeholder: g.measureText(input.placeholder).width, room };
    card.hidden = window.__pairingHidden;
    return result;)");
  EXPECT_EQ(layout["split"], Json::array()) << layout;
  EXPECT_GT(layout["args"].get<int>(), 6) << layout;
  EXPECT_LE(layout["placeholder"].get<double>(), layout["room"].get<double>()) << layout;

  driver_->click("button.nav[data-page='desktop-terminals']");
  ASSERT_TRUE(driver_->waitFor("return Array.from(document.querySelectorAll('.terminal-card pre'))"
                               ".some((e) => e.textContent.includes('preview-marker-42'))", 20s))
      << textOf(*driver_, "#terminal-cards");
  shoot("tool-terminals");

  // The connection menu opens whole beside the pill, over the page.
  driver_->click("#connection-pill");
  auto box = driver_->execute(R"(const m = document.getElementById('connection-menu').getBoundingClientRect();
    const s = document.getElementById('sidebar').getBoundingClientRect();
    const hit = document.elementFromPoint(m.right - 4, m.top + m.height / 2);
    return { hidden: document.getElementById('connection-menu').hidden, right: m.right, sidebar: s.right,
             top: m.top, inside: Boolean(hit && hit.closest('#connection-menu')) };)");
  EXPECT_EQ(box["hidden"], false);
  EXPECT_GE(box["top"].get<double>(), 0);
  EXPECT_EQ(box["inside"], true) << box << " (the menu's right edge is covered or cut)";
  shoot("tool-connection-menu");

  for (const std::string page : {"speech", "integrations", "extensions", "customize", "catalog", "screenshots"}) {
    driver_->click("button.nav[data-page='" + page + "']");
    ASSERT_TRUE(driver_->waitFor("return !document.getElementById('page-" + page + "').hidden", 10s)) << page;
    shoot("tool-" + page);
  }

  // An install link handed over by a later start: its offer card keeps its
  // long address inside the card.
  const std::string link = "ombrel-streamer://install?url=https://packs.example.com/" + std::string(40, 'a') + "/" +
                           std::string(120, 'b') + ".ombrel&sha256=" + std::string(64, 'c');
  ASSERT_TRUE(ombrel_desktop::install_links::hand_over(desktop_.runDir / (std::string(kIdentifier) + ".links.sock"), {link}));
  ASSERT_TRUE(driver_->waitFor("return !document.getElementById('page-customize').hidden && "
                               "Boolean(document.querySelector('#page-customize .offer .address'))", 20s))
      << desktop_.app->stderrText();
  auto fit = driver_->execute(R"(const a = document.querySelector('#page-customize .offer .address');
    const card = a.closest('.offer').getBoundingClientRect(), box = a.getBoundingClientRect();
    return { scroll: a.scrollWidth, client: a.clientWidth, inside: box.right <= card.right && box.left >= card.left,
             font: parseFloat(getComputedStyle(a).fontSize) };)");
  EXPECT_LE(fit["scroll"].get<double>(), fit["client"].get<double>()) << fit;
  EXPECT_EQ(fit["inside"], true) << fit;
  EXPECT_LE(fit["font"].get<double>(), 13) << fit;
  shoot("tool-customize-offer");
}

// The Status page's log: the service's own lines (all on standard error)
// drawn plain unless they say otherwise, errors and warnings in their
// colours, and long lines broken between words, never inside a number.
TEST_F(WebViewPage, TheStatusLogBreaksBetweenWordsAndColoursALineByWhatItSays) {
  driver_->navigate("ombrel://app/classic.html?tool=status");
  ASSERT_TRUE(driver_->waitFor("return [...document.querySelectorAll('#log > div')]"
                               ".some((row) => row.textContent.includes('listening on port'))", 45s))
      << desktop_.app->stderrText();
  auto looks = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
    import('/tool/status.js').then((status) => {
      const log = document.getElementById('log');
      const colour = (row) => getComputedStyle(row).color;
      const served = [...log.children].find((row) => row.textContent.includes('listening on port'));
      const lines = [
        '[12:00:01] fatal: secure relay failed: connection reset',
        "[12:00:02] speech model: couldn't load en-us: no such file",
        '[12:00:03] ElevenLabs warning: the quota is nearly used up',
        '[12:00:04] speech unavailable: no model is installed yet',
        '[Ombrel Desktop] ombrel-desktop-service ended by signal 11 (SIGSEGV); restarting in 1 s',
        '[12:00:05] windows: window 4311 / 1 shares its picture at 30 fps with the headset that asked, ' +
          'keyframes every 2 s, sizes 1920 x 1080 and 1280 x 720, focus 4311 / 1',
      ];
      log.style.width = '260px';
      const rows = lines.map((text, i) => {
        const row = status.logRow({ seq: 100000 + i, source: 'ombrel-desktop-service', stream: 'stderr', text });
        log.appendChild(row);
        return row;
      });
      const split = [];
      for (const row of rows) {
        const node = row.lastChild;
        const re = /\S+/g;
        let m;
        while ((m = re.exec(node.data))) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const boxes = Array.from(range.getClientRects()).filter((r) => r.width > 0);
          if (new Set(boxes.map((r) => Math.round(r.top))).size > 1) split.push(m[0]);
        }
      }
      const result = { served: served ? { colour: colour(served), classes: served.className } : null,
                       plain: colour(log), colours: rows.map(colour), classes: rows.map((row) => row.className),
                       tall: rows[5].getBoundingClientRect().height, split };
      log.style.width = '';
      for (const row of rows) row.remove();
      done(result);
    }, (error) => done({ error: String(error) }));)");
  ASSERT_FALSE(looks.contains("error")) << looks;
  ASSERT_TRUE(looks["served"].is_object()) << looks;
  EXPECT_EQ(looks["served"]["classes"], "") << looks;
  EXPECT_EQ(looks["served"]["colour"], looks["plain"]) << looks;
  EXPECT_EQ(looks["classes"], Json::array({"error", "error", "warning", "warning", "error", ""})) << looks;
  const Json& colours = looks["colours"];
  EXPECT_EQ(colours[0], colours[1]);
  EXPECT_EQ(colours[2], colours[3]);
  EXPECT_NE(colours[0], looks["plain"]);
  EXPECT_NE(colours[2], looks["plain"]);
  EXPECT_NE(colours[0], colours[2]);
  EXPECT_EQ(colours[5], looks["plain"]);
  EXPECT_GT(looks["tall"].get<double>(), 40) << "the long line wraps";
  EXPECT_EQ(looks["split"], Json::array()) << looks;
}

TEST_F(WebViewPage, SettingsWindowWaitsForValuesAndTheWindowsStyleGivesItItsOwnTitleBar) {
  driver_->navigate("ombrel://app/");
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('pane-title').textContent === 'General'", 30s));
  shoot("settings-general");
  // No headset values yet: the sliders say nothing rather than their minimum.
  press(".settings-nav button[data-page='workspace']");
  ASSERT_TRUE(driver_->waitFor("return Boolean(document.querySelector(\".setting[data-key='background_opacity']\"))", 10s));
  EXPECT_EQ(textOf(*driver_, ".setting[data-key='background_opacity'] .value"), "—");
  EXPECT_EQ(driver_->execute("return document.querySelector(\".setting[data-key='background_opacity'] .step.minus\").disabled"), true);
  // The built-in background's preview is our drawn image.
  ASSERT_TRUE(driver_->waitFor("const i = document.querySelector(\"button[data-value='night-observatory'] img.choice-preview\");"
                               "return Boolean(i && i.complete && i.naturalWidth === 640 && i.naturalHeight === 360)", 10s));
  shoot("settings-workspace-without-values");

  // A failed action's notice stays on its page.
  press(".settings-nav button[data-page='terminals']");
  ASSERT_TRUE(driver_->waitFor("return Boolean(document.querySelector('.setting-action button'))", 10s));
  press(".setting-action button");
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('notice').classList.contains('error')", 10s));
  press(".settings-nav button[data-page='appearance']");
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('pane-title').textContent === 'Themes'", 10s));
  EXPECT_EQ(textOf(*driver_, "#notice"), "");

  // The headset's "windows" style: the page's own bar, no decorations.
  auto window = display_->waitForWindow("Ombrel Desktop", 10s);
  ASSERT_TRUE(window);
  Headset headset(desktop_.linkPort, desktop_.configuration);
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"window_style", "windows"}, {"background_opacity", 0.5}}}}.dump());
  ASSERT_TRUE(driver_->waitFor("const b = document.getElementById('desktop-title-bar'); return Boolean(b && !b.hidden)", 20s));
  EXPECT_EQ(driver_->execute("return Array.from(document.querySelectorAll('#desktop-title-bar button')).map((b) => b.title).join()"),
            "Minimize,Maximize,Close");
  EXPECT_EQ(textOf(*driver_, ".title-bar-title"), "Ombrel Desktop");
  auto hints = [&] { return display_->run({"xprop", "-id", std::to_string(*window), "_MOTIF_WM_HINTS"}); };
  ASSERT_TRUE(eventually([&] { return hints().find("0x2, 0x0, 0x0") != std::string::npos; }, 10s)) << hints();
  press(".settings-nav button[data-page='workspace']");
  ASSERT_TRUE(driver_->waitFor("return document.querySelector(\".setting[data-key='background_opacity'] .value\").textContent === '50%'", 10s))
      << textOf(*driver_, ".setting[data-key='background_opacity'] .value");
  shoot("settings-windows-title-bar");
  press("#desktop-title-bar button.maximize");
  ASSERT_TRUE(driver_->waitFor("return document.querySelector('#desktop-title-bar button.maximize').title === 'Restore window'", 10s));
  press("#desktop-title-bar button.maximize");
  ASSERT_TRUE(driver_->waitFor("return document.querySelector('#desktop-title-bar button.maximize').title === 'Maximize'", 10s));

  // Back to the macOS style: the bar hides and the decorations return.
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"window_style", "macos"}}}}.dump());
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('desktop-title-bar').hidden", 20s));
  ASSERT_TRUE(eventually([&] { return hints().find("0x2, 0x0, 0x0") == std::string::npos; }, 10s)) << hints();

  // The bar's Minimize and Close do what they say: the window is iconified,
  // then closed (the main window hides and the app keeps running).
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"window_style", "windows"}}}}.dump());
  ASSERT_TRUE(driver_->waitFor("const b = document.getElementById('desktop-title-bar'); return Boolean(b && !b.hidden)", 20s));
  auto state = [&] { return display_->run({"xprop", "-id", std::to_string(*window), "_NET_WM_STATE", "WM_STATE"}); };
  EXPECT_EQ(state().find("_NET_WM_STATE_HIDDEN"), std::string::npos) << state();
  press("#desktop-title-bar button.minimize");
  ASSERT_TRUE(eventually([&] {
    auto s = state();
    return s.find("_NET_WM_STATE_HIDDEN") != std::string::npos && s.find("Iconic") != std::string::npos;
  }, 10s)) << state();
  press("#desktop-title-bar button.close");
  auto mapped = [&] { return display_->run({"xwininfo", "-id", std::to_string(*window)}).find("IsUnMapped") == std::string::npos; };
  ASSERT_TRUE(eventually([&] { return !mapped() && state().find("Iconic") == std::string::npos; }, 10s)) << state();
  EXPECT_FALSE(desktop_.app->waitExit(200ms).has_value()) << "closing the window quit the app";
}

}  // namespace
}  // namespace ombrel_desktop

