// The casting viewer page in headless Chromium against the running app and
// its real service: a simulated headset casts H.264 access units made here
// with x264 over the link; the page decodes them, shows "Live" and
// acknowledges every frame it drew.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <fstream>
#include <regex>

#include "app/core/casting/casting_test_support.hpp"
#include "app/core/page_test_support.hpp"

namespace ombrel_desktop {
namespace {

using namespace testing;

class CastingPage : public AppPage {};

TEST_F(CastingPage, LinkVideoFromTheHeadsetGoesLiveAndEveryDrawnFrameIsAcknowledged) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  headset.send(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");

  BrowserHarness browser;
  browser.open(page("/casting/index.html"));
  auto watch = headset.hear("watch");
  ASSERT_TRUE(watch) << browser.consoleText() << desktop_.app->stderrText();
  EXPECT_EQ((*watch)["link"], true) << "the page offers link video";
  EXPECT_EQ((*watch)["ghost"], false);
  const std::string session = (*watch)["session"];
  ASSERT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-pill').textContent"), "Connecting");
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-message').textContent"), "Asking your Quest 3 for its view…");

  headset.send(kCastEvent, Json{{"type", "stream"}, {"session", session}, {"route", "usb"}}.dump());
  ASSERT_TRUE(eventually([&] {
    return browser.evaluate("document.querySelector('.viewer-message').textContent") == "Connecting to your Quest 3 over USB…";
  }, 10s));

  // A delta before any keyframe asks for one; then frames flow and each drawn one is acknowledged.
  Encoder encoder(320, 240, "main");
  ASSERT_TRUE(encoder.ok());
  auto [first, firstIsKey] = encoder.next(true);
  ASSERT_TRUE(firstIsKey);
  auto [early, earlyIsKey] = encoder.next(false);
  headset.send(kCastVideo, packet(false, session, 0, 320, 240, early));
  ASSERT_TRUE(headset.hear("keyframe"));
  headset.send(kCastVideo, packet(true, session, 1, 320, 240, first));
  std::set<uint32_t> acked;
  auto ack = headset.hear("ack");
  ASSERT_TRUE(ack) << browser.consoleText();
  EXPECT_EQ((*ack)["frame"], 1);
  acked.insert(1);
  for (uint32_t frame = 2; frame <= 20; ++frame) {
    auto [unit, key] = encoder.next(false);
    headset.send(kCastVideo, packet(key, session, frame, 320, 240, unit));
    // The headset sends no faster than the acknowledgements come back.
    auto next = headset.hear("ack", 10s);
    ASSERT_TRUE(next) << "frame " << frame << "\n" << browser.consoleText();
    acked.insert((*next)["frame"].get<uint32_t>());
  }
  EXPECT_EQ(acked.size(), 20u);
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-pill').textContent"), "Live");
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-overlay').hidden"), true);
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-canvas').width"), 320);

  // Bodies of another watch and stubs never reach a decoder; the headset's stop ends the watch.
  headset.send(kCastVideo, packet(true, "ffffffffffffffffffffffffffffffff", 99, 320, 240, first));
  headset.send(kCastEvent, Json{{"type", "stop"}, {"session", session}}.dump());
  ASSERT_TRUE(eventually([&] { return browser.evaluate("document.querySelector('.viewer-pill').textContent") == "Stopped"; }, 10s));
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-message').textContent"), "Screen capture ended on your Quest 3.");
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-retry').textContent"), "Watch again");
  for (const auto& request : headset.heard) EXPECT_NE(request.value("frame", 0), 99);
}

TEST_F(CastingPage, AHeadsetThatDeclinesIsShownAndAskedAgainOnRequest) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  headset.send(kCastEvent, R"({"type":"present","on":true,"name":"<img src=x onerror=window.hacked=1>"})");
  BrowserHarness browser;
  browser.open(page("/casting/index.html"));
  auto watch = headset.hear("watch");
  ASSERT_TRUE(watch);
  std::string session = (*watch)["session"];
  headset.send(kCastEvent, Json{{"type", "status"}, {"session", session}, {"state", "permission"}}.dump());
  ASSERT_TRUE(eventually([&] { return browser.evaluate("document.querySelector('.viewer-pill').textContent") == "Waiting for the wearer"; }, 10s));
  headset.send(kCastEvent, Json{{"type", "status"}, {"session", session}, {"state", "declined"}}.dump());
  ASSERT_TRUE(eventually([&] { return browser.evaluate("document.querySelector('.viewer-pill').textContent") == "Not allowed"; }, 10s));
  // The headset's name is shown as text.
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-message').textContent"),
            "Screen capture wasn't allowed on your <img src=x onerror=window.hacked=1>.");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('.viewer img').length"), 0);
  EXPECT_EQ(browser.evaluate("window.hacked === undefined"), true);
  browser.click(".viewer-retry");
  auto again = headset.hear("watch");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ask"], true);
  EXPECT_NE((*again)["session"], session);
}

TEST_F(CastingPage, TheDockedViewerWatchesOnlyWhileTheCastingPageIsShown) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  headset.send(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
  BrowserHarness browser;
  browser.open(page("/classic.html"));
  browser.click("#sidebar button.nav[data-page='viewer']");
  auto watch = headset.hear("watch");
  ASSERT_TRUE(watch) << browser.consoleText();
  EXPECT_EQ((*watch)["ghost"], false);
  // The Ghost Cast settings are there, with the default shortcut as placeholder.
  EXPECT_EQ(browser.evaluate("document.querySelector('.ghost-shortcut').placeholder"), "Shift+Escape");
  EXPECT_EQ(browser.evaluate("document.querySelector('.viewer-ghost-button').textContent"), "Ghost Cast…");
  browser.click("#sidebar button.nav[data-page='status']");
  auto stop = headset.hear("stop");
  ASSERT_TRUE(stop) << browser.consoleText();
  EXPECT_EQ((*stop)["session"], (*watch)["session"]);
  // Back on the page it watches again, under a new session.
  browser.click("#sidebar button.nav[data-page='viewer']");
  auto again = headset.hear("watch");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["session"], (*watch)["session"]);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  size_t padding = text.size() >= 2 && text.compare(text.size() - 2, 2, "==") == 0 ? 2 : (!text.empty() && text.back() == '=') ? 1 : 0;
  out.resize(size_t(n) - padding);
  return out;
}

// What FFmpeg's own reader makes of a stream's parameter sets, and whether it decodes.
std::string ffmpegTrace(const fs::path& file, int* decoded) {
  ChildProcess::Options trace;
  trace.arguments = {"/usr/bin/ffmpeg", "-v", "debug", "-i", file.string(), "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"};
  trace.pipeStdin = false;
  ChildProcess tracer(trace);
  tracer.waitExit(60s);
  ChildProcess::Options decode;
  decode.arguments = {"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"};
  decode.pipeStdin = false;
  ChildProcess decoder(decode);
  *decoded = decoder.waitExit(60s).value_or(-1);
  return tracer.stderrText();
}

// The page's keyframe preparation: SPS rewritten so the decoder holds no frame back.
TEST_F(CastingPage, KeyframesAreRewrittenSoNoFrameWaitsForReordering) {
  BrowserHarness browser;
  browser.open(page("/casting/index.html"));
  auto prepare = [&](const std::string& unit) {
    auto answer = browser.evaluate("import('/casting/link_video.js').then((m) => { const raw = atob('" + base64(unit) +
                                   "'); const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0)); const out = m.prepareKeyframe(bytes);"
                                   " return { codec: out.codec, same: out.data === bytes, data: btoa(String.fromCharCode(...out.data)) }; })");
    return answer;
  };
  struct Case {
    const char* profile;
    int bframes;
    bool rewritten;
    std::string codecPrefix;
  } cases[] = {{"baseline", 0, false, "avc1.42"}, {"main", 2, true, "avc1.4D"}};
  for (const auto& c : cases) {
    Encoder encoder(320, 240, c.profile, c.bframes);
    ASSERT_TRUE(encoder.ok());
    std::string unit;
    for (int i = 0; i < 100 && unit.empty(); ++i) unit = encoder.next(true).first;  // look-ahead delays the first output
    ASSERT_FALSE(unit.empty()) << c.profile;
    auto prepared = prepare(unit);
    EXPECT_TRUE(prepared["codec"].get<std::string>().starts_with(c.codecPrefix)) << prepared["codec"];
    EXPECT_EQ(prepared["same"], !c.rewritten) << c.profile;
    std::string out = unbase64(prepared["data"]);
    fs::path file = fs::path(desktop_.home.path()) / (std::string(c.profile) + ".h264");
    std::ofstream(file, std::ios::binary) << out;
    int decoded = -1;
    std::string trace = ffmpegTrace(file, &decoded);
    EXPECT_EQ(decoded, 0) << c.profile;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(trace, m, std::regex(R"(max_num_reorder_frames\s+\S+\s*=\s*(\d+))"))) << trace;
    EXPECT_EQ(m[1], "0") << c.profile;
  }

  // Parameter sets that cannot be read are passed on as they came.
  auto malformed = browser.evaluate(R"(import('/casting/link_video.js').then((m) => [
      [0x67, 0x64],
      [0x67, 0x64, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x00],
      [0x67, 0x42, 0xc0, 0x1e, 0xff, 0xff],
      [0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00],
    ].map((unit) => m.rewriteSps(Uint8Array.from(unit)))))");
  for (const auto& result : malformed) EXPECT_EQ(result, nullptr) << malformed;
  auto passThrough = browser.evaluate(R"(import('/casting/link_video.js').then((m) => {
      const unit = Uint8Array.from([0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 0, 0, 1, 0x65, 1, 2, 3]);
      const out = m.prepareKeyframe(unit);
      return out.data === unit;
    }))");
  EXPECT_EQ(passThrough, true);
}

}  // namespace
}  // namespace ombrel_desktop
