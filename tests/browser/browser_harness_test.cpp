// The harness on its own: a second Chromium page sends it a canvas stream and
// a data channel, so the headset side (answer, candidates, decoded frames,
// statistics, messages both ways) is checked against a real WebRTC sender.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/browser_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::testing {
namespace {

using Json = nlohmann::json;

#define SKIP_WITHOUT_BROWSER()                                                      \
  do {                                                                              \
    if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what; \
  } while (0)

// Page side: a 320x240 canvas stream, send-only, with the data channel
// "ombrel"; its offer holds only loopback candidates.
constexpr const char* kSenderOffer = R"JS((async () => {
  const canvas = document.createElement('canvas');
  canvas.width = 320; canvas.height = 240;
  document.body.appendChild(canvas);
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => { g.fillStyle = `hsl(${(n += 7) % 360} 80% 50%)`; g.fillRect(0, 0, 320, 240); }, 33);
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.sender = pc;
  window.received = [];
  pc.addTransceiver(canvas.captureStream(30).getVideoTracks()[0], { direction: 'sendonly' });
  const channel = pc.createDataChannel('ombrel');
  window.senderChannel = channel;
  channel.onmessage = (m) => window.received.push(m.data);
  const gathered = new Promise((done) => { pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); }; });
  await pc.setLocalDescription(await pc.createOffer());
  await gathered;
  return pc.localDescription.sdp.split('\r\n').filter((line) => {
    if (!line.startsWith('a=candidate:')) return true;
    const address = line.split(' ')[4] || '';
    return address.startsWith('127.') || address === '::1';
  }).join('\r\n');
})())JS";

TEST(BrowserHarness, AnswersARealSenderAndCarriesVideoStatsAndMessages) {
  SKIP_WITHOUT_BROWSER();
  BrowserHarness browser;
  browser.open("about:blank");
  auto offer = browser.evaluate(kSenderOffer, "page").get<std::string>();
  ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << "no loopback candidate in the offer";

  auto answer = browser.answer(offer, {"VP8"});
  EXPECT_EQ(answer.find("H264"), std::string::npos) << "the answer takes codecs it was not asked for";
  browser.evaluate("window.sender.setRemoteDescription({type: 'answer', sdp: " + Json(answer).dump() + "}).then(() => true)",
                   "page");
  // The harness reports its candidates: hand them to the sender.
  auto candidate = browser.waitEvent([](const Json& e) { return e.value("event", "") == "candidate"; });
  ASSERT_TRUE(candidate);
  EXPECT_NE((*candidate)["candidate"].get<std::string>().find(" 127.0.0.1 "), std::string::npos) << candidate->dump();
  browser.evaluate("window.sender.addIceCandidate({candidate: " + (*candidate)["candidate"].dump() +
                       ", sdpMid: " + (*candidate)["mid"].dump() + "}).then(() => true)",
                   "page");
  // Candidates that are not on loopback are refused.
  EXPECT_FALSE(browser.addCandidate("candidate:1 1 udp 2122260223 10.1.2.3 50000 typ host", "0", 0));

  ASSERT_TRUE(browser.waitEvent([](const Json& e) { return e.value("event", "") == "state" && e["state"] == "connected"; }));
  ASSERT_TRUE(browser.waitEvent([](const Json& e) {
    return e.value("event", "") == "channel" && e["label"] == "ombrel" && e["state"] == "open";
  }));

  // Messages both ways.
  browser.send("ombrel", R"({"type":"pointer","u":0.5,"v":0.25})");
  browser.evaluate("window.senderChannel.send('{\"type\":\"cursor_owner\"}'), true", "page");
  auto message = browser.waitEvent([](const Json& e) { return e.value("event", "") == "message"; });
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["label"], "ombrel");
  EXPECT_EQ((*message)["data"], R"({"type":"cursor_owner"})");
  EXPECT_FALSE((*message)["binary"].get<bool>());
  Json received;
  eventually([&] { return !(received = browser.evaluate("window.received", "page")).empty(); }, std::chrono::seconds(10));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], R"({"type":"pointer","u":0.5,"v":0.25})");

  // Decoded frames at the sender's size, in the codec asked for.
  Json frames;
  eventually([&] { return (frames = browser.frames())["count"].get<int>() >= 10; }, std::chrono::seconds(20));
  EXPECT_GE(frames["count"].get<int>(), 10);
  EXPECT_EQ(frames["width"], 320);
  EXPECT_EQ(frames["height"], 240);
  auto stats = browser.stats();
  Json inbound, codec;
  for (auto& entry : stats) {
    if (entry.value("type", "") == "inbound-rtp" && entry.value("kind", "") == "video") inbound = entry;
  }
  ASSERT_TRUE(inbound.is_object()) << stats.dump();
  EXPECT_GT(inbound.value("framesDecoded", 0), 0);
  for (auto& entry : stats) {
    if (entry.value("id", "") == inbound.value("codecId", "")) codec = entry;
  }
  EXPECT_EQ(codec.value("mimeType", ""), "video/VP8");

  browser.closePeer();
  EXPECT_EQ(browser.frames()["count"], 0);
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
  browser.evaluate("setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; document.body.appendChild(d); }, 200), true");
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
