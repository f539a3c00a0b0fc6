// The harness on its own: answers to a real Chromium offer, pages, refused
// requests. Its peer's connection to our WebRTC layer (candidates, decoded
// frames, statistics, channel messages) is checked where that layer is tested:
// Chromium gathers no loopback candidates of its own, so two Chromium peers
// cannot meet over loopback alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/support/browser_harness.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel::testing {
namespace {

using Json = nlohmann::json;

#define SKIP_WITHOUT_BROWSER()                                                      \
  do {                                                                              \
    if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what; \
  } while (0)

// A send-only canvas stream and the data channel "ombrel", offered by a page.
constexpr const char* kPageOffer = R"JS((async () => {
  const canvas = document.createElement('canvas');
  canvas.width = 320; canvas.height = 240;
  canvas.getContext('2d').fillRect(0, 0, 10, 10);
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.addTransceiver(canvas.captureStream(30).getVideoTracks()[0], { direction: 'sendonly' });
  pc.createDataChannel('ombrel');
  const offer = await pc.createOffer();
  pc.close();
  return offer.sdp;
})())JS";

// The payload names of the answer's video section.
std::vector<std::string> videoCodecs(const std::string& sdp) {
  std::vector<std::string> names;
  bool video = false;
  size_t start = 0;
  for (size_t end; (end = sdp.find("\r\n", start)) != std::string::npos; start = end + 2) {
    auto line = sdp.substr(start, end - start);
    if (line.rfind("m=", 0) == 0) video = line.rfind("m=video", 0) == 0;
    if (video && line.rfind("a=rtpmap:", 0) == 0) {
      auto name = line.substr(line.find(' ') + 1);
      names.push_back(name.substr(0, name.find('/')));
    }
    if (video && line.find("profile-level-id=") != std::string::npos) {
      names.back() += "/" + line.substr(line.find("profile-level-id=") + 17, 6);
    }
  }
  return names;
}

TEST(BrowserHarness, AnswersInTheCodecsAskedFor) {
  SKIP_WITHOUT_BROWSER();
  BrowserHarness browser;
  browser.open("about:blank");
  auto offer = browser.evaluate(kPageOffer, "page").get<std::string>();
  struct Case {
    std::vector<std::string> ask;
    std::vector<std::string> expected;  // the codecs of the answer apart from rtx/red/ulpfec
  };
  const Case cases[] = {
      {{"VP8"}, {"VP8"}},
      {{"H264/42e0"}, {"H264/42e01f"}},
      {{"H264/4d00", "VP8"}, {"H264/4d001f", "VP8"}},
  };
  for (const auto& c : cases) {
    auto answer = browser.answer(offer, c.ask);
    std::vector<std::string> media;
    for (auto& name : videoCodecs(answer)) {
      if (name != "rtx" && name != "red" && name != "ulpfec") media.push_back(name);
    }
    media.erase(std::unique(media.begin(), media.end()), media.end());  // packetization modes
    EXPECT_EQ(media, c.expected) << c.ask[0] << "\n" << answer;
    EXPECT_NE(answer.find("a=sctp-port:"), std::string::npos) << "no data channel in the answer";
    EXPECT_EQ(browser.frames()["count"], 0);
  }
  EXPECT_THROW(browser.answer(offer, {"H265"}), BrowserHarness::Error);
  // Candidates that are not on loopback are refused, loopback ones taken.
  browser.answer(offer, {"VP8"});
  EXPECT_FALSE(browser.addCandidate("candidate:1 1 udp 2122260223 10.1.2.3 50000 typ host", "0", 0));
  EXPECT_TRUE(browser.addCandidate("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0));
  browser.closePeer();
  EXPECT_THROW(browser.send("ombrel", "{}"), BrowserHarness::Error);
}

TEST(BrowserHarness, DrivesPages) {
  SKIP_WITHOUT_BROWSER();
  TempDir dir;
  auto page = dir.path() + "/page.html";
  std::ofstream(page) << R"(<!doctype html><html><body>
    <input id="name"><button id="go" onclick="document.getElementById('out').textContent = 'hello ' + document.getElementById('name').value">Go</button>
    <p id="out"></p></body></html>)";
  BrowserHarness browser;
  browser.open("file://" + page);
  browser.fill("#name", "Ada");
  browser.click("#go");
  EXPECT_EQ(browser.evaluate("document.getElementById('out').textContent"), "hello Ada");
  browser.evaluate("setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; d.textContent = 'late'; document.body.appendChild(d); }, 200), true");
  browser.waitFor("#late");

  auto shot = dir.path() + "/shot.png";
  browser.screenshot(shot);
  std::ifstream file(shot, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
}

TEST(BrowserHarness, RefusedRequestsLeaveItWorking) {
  SKIP_WITHOUT_BROWSER();
  BrowserHarness browser;
  struct Case {
    const char* what;
    std::string op;
    Json fields;
  };
  const Case cases[] = {
      {"unknown operation", "fly", Json::object()},
      {"an offer that is no SDP", "answer", {{"sdp", "not an offer"}}},
      {"a channel that does not exist", "send", {{"label", "ombrel"}, {"text", "{}"}}},
      {"a click with no page open", "click", {{"selector", "#x"}}},
      {"a script that throws", "evaluate", {{"expression", "(() => { throw new Error('boom'); })()"}, {"target", "peer"}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(browser.call(c.op, c.fields), BrowserHarness::Error) << c.what;
  }
  EXPECT_EQ(browser.evaluate("1 + 1", "peer"), 2);
}

}  // namespace
}  // namespace ombrel::testing
