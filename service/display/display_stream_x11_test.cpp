// Display streams of a real X display (a private Xvfb) through the display
// capture: Chromium decodes the screen at its size and moves the X pointer
// through the input channel, and start/stop cycles leave no capture threads
// or memory behind.
#include <gtest/gtest.h>



#include "service/display/capture_source.hpp"
#include "service/display/desktop_input.hpp"
#include "service/display/display_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_usage.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::BrowserHarness;
using testing::eventually;
using testing::residentKiB;
using testing::threadCount;
using testing::XDisplay;
using namespace std::chrono_literals;

struct LinkLog {
  std::mutex lock;
  std::vector<json> messages;
  std::optional<json> find(const std::string& type, size_t from = 0) {
    std::lock_guard guard(lock);
    for (size_t i = from; i < messages.size(); ++i) {
      if (messages[i].value("type", "") == type) return messages[i];
    }
    return std::nullopt;
  }
  size_t size() {
    std::lock_guard guard(lock);
    return messages.size();
  }
};

std::shared_ptr<DisplaySession> sessionOn(const XDisplay& x, LinkLog& link) {
  DisplaySession::Parts parts;
  parts.makeSource = displayCaptureSource(x.name());
  parts.input = std::make_shared<DesktopInput>(nullptr, x.name());
  auto session = DisplaySession::create("x11", parts, nullptr);
  session->attach([&link](const json& m) {
    std::lock_guard guard(link.lock);
    link.messages.push_back(m);
  });
  return session;
}

TEST(DisplayStreamOnX11, ChromiumDecodesTheScreenAndItsPointerMovesTheXPointer) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  XDisplay x(XDisplay::Options{1024, 768, true});
  x.xterm("stream", "while true; do date +%N; sleep 0.05; done");
  BrowserHarness browser;
  LinkLog link;
  auto session = sessionOn(x, link);
  session->handle({{"type", "start"}, {"codecs", {"H264"}}});
  std::optional<json> offer;
  ASSERT_TRUE(eventually([&] { return (offer = link.find("offer")).has_value(); }, 15s));
  EXPECT_EQ((*offer)["width"], 1024);
  EXPECT_EQ((*offer)["height"], 768);
  session->handle({{"type", "answer"}, {"sdp", browser.answer((*offer)["sdp"], {"H264/42e0"})}});
  size_t seen = 0;
  json frames;
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<json> candidates;
        {
          std::lock_guard guard(link.lock);
          for (; seen < link.messages.size(); ++seen) {
            if (link.messages[seen].value("type", "") == "candidate") candidates.push_back(link.messages[seen]);
          }
        }
        for (auto& c : candidates) browser.addCandidate(c["candidate"], c["mid"], c["index"]);
        return (frames = browser.frames())["count"].get<int>() >= 10;
      },
      30s))
      << frames;
  EXPECT_EQ(frames["width"], 1024);
  EXPECT_EQ(frames["height"], 768);

  // A pointer message on the input channel moves the X pointer.
  ASSERT_TRUE(browser.waitEvent([](const json& e) { return e["event"] == "channel" && e["state"] == "open"; }, 10s));
  browser.send("ombrel", R"({"type":"pointer","u":0.25,"v":0.5})");
  std::string at;
  EXPECT_TRUE(eventually([&] { return (at = x.run({"xdotool", "getmouselocation"})).rfind("x:256 y:384 ", 0) == 0; }, 10s))
      << at;
  session->closeNow();
}

TEST(DisplayStreamOnX11, StartStopCyclesFreeTheCapture) {
  XDisplay x(XDisplay::Options{800, 600, false});
  LinkLog link;
  auto session = sessionOn(x, link);
  auto cycle = [&] {
    size_t before = link.size();
    session->handle({{"type", "start"}, {"codecs", {"H264"}}});
    ASSERT_TRUE(eventually([&] { return link.find("offer", before).has_value(); }, 15s));
    session->handle({{"type", "stop"}});
    ASSERT_TRUE(eventually([&] { return link.find("stopped", before).has_value(); }, 15s));
  };
  for (int i = 0; i < 3; ++i) cycle();
  int threads = threadCount();
  long memory = residentKiB();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 10s)) << threadCount() << " threads, were " << threads;
  EXPECT_LT(residentKiB() - memory, 40 * 1024) << "KiB grew from " << memory;
  session->closeNow();
}

}  // namespace
}  // namespace ombrel::display
