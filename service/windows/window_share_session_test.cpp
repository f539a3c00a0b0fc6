// The window share session without a display: test windows (ids, titles,
// sizes, the limit), the window messages it ignores, offers one at a time
// with their generations, reconnection that backs off, and the statistics line.
#include <gtest/gtest.h>

#include <future>

#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
using testing::SentMessages;
using namespace std::chrono_literals;

// The headset's peer in this process: answers offers of one generation on one connection.
class Answerer {
 public:
  std::string answer(const json& offer) {
    int64_t generation = offer["peer"];
    if (generation != generation_) {
      std::string error;
      peer_ = streaming::Runtime::shared().makePeerConnection({}, {}, error);
      generation_ = generation;
    }
    auto done = std::make_shared<std::promise<std::string>>();
    auto peer = peer_;
    peer->setRemoteDescription(streaming::SdpType::offer, offer["sdp"], [peer, done](auto error) {
      if (error) return done->set_value("");
      peer->createAnswer([peer, done](std::optional<std::string> sdp, std::string) {
        if (!sdp) return done->set_value("");
        peer->setLocalDescription(streaming::SdpType::answer, *sdp,
                                  [done, sdp](auto error) { done->set_value(error ? "" : *sdp); });
      });
    });
    auto future = done->get_future();
    return future.wait_for(10s) == std::future_status::ready ? future.get() : "";
  }
  ~Answerer() {
    if (peer_) peer_->close();
  }

 private:
  std::shared_ptr<streaming::PeerConnection> peer_;
  int64_t generation_ = -1;
};

std::function<bool(const json&)> is(const std::string& type) {
  return [type](const json& m) { return m.value("type", "") == type; };
}

TEST(WindowShareSession, TestWindowsTheirIdsSizesAndTheLimit) {
  SentMessages sent;
  auto session = WindowShareSession::create("test", std::ref(sent));
  testing::SessionEnd end(session);
  session->handle({{"type", "window_test"}, {"still", true}});
  auto first = sent.waitType("window_opened");
  ASSERT_TRUE(first);
  EXPECT_EQ((json{{"type", "window_opened"}, {"window", 4026531840u}, {"app", "Ombrel test"},
                  {"title", "Test window 1"}, {"width", 1280}, {"height", 800}, {"point_width", 640},
                  {"point_height", 400}, {"test", true}, {"orca_projects", false}}),
            *first);

  session->handle({{"type", "window_test"}, {"count", 40}, {"width", 1001}, {"height", 10}, {"still", true}});
  auto refused = sent.waitType("window_error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((json{{"type", "window_error"}, {"code", "too_many"},
                  {"message", "At most 15 computer windows can be popped out at once."}}),
            *refused);
  auto opened = sent.ofType("window_opened");
  ASSERT_EQ(15u, opened.size());
  EXPECT_EQ(4026531854u, opened.back()["window"]);
  EXPECT_EQ("Test window 15", opened.back()["title"]);
  EXPECT_EQ(1000, opened.back()["width"]);
  EXPECT_EQ(64, opened.back()["height"]);

  // Ignored: unknown types, no type, a close of an unknown window, input to a test window.
  size_t mark = sent.size();
  for (json m : {json{{"type", "window_bogus"}}, json{{"kind", "window_list"}}, json{{"type", 7}},
                 json{{"type", "window_close"}, {"window", 12}}, json{{"type", "window_close"}},
                 json{{"type", "window_pause"}, {"window", 99}},
                 json{{"type", "window_input"}, {"window", 4026531840u}, {"input", {{"type", "text"}, {"text", "x"}}}}})
    session->handle(m);
  // Only the low 32 bits of "window" count: this closes 4026531841.
  session->handle({{"type", "window_close"}, {"window", 4294967296.0 + 4026531841.0}});
  auto closed = sent.wait(is("window_closed"), mark);
  ASSERT_TRUE(closed);
  EXPECT_EQ((json{{"type", "window_closed"}, {"window", 4026531841u}, {"reason", "closed"}}), *closed);
  for (auto& m : sent.all()) EXPECT_NE("window_list", m.value("type", ""));

  // Ids go on where they stopped.
  mark = sent.size();
  session->handle({{"type", "window_test"}, {"still", true}});
  auto next = sent.wait(is("window_opened"), mark);
  ASSERT_TRUE(next);
  EXPECT_EQ(4026531855u, (*next)["window"]);

  mark = sent.size();
  session->close();
  EXPECT_TRUE(eventually([&] { return sent.ofType("window_closed").size() == 1 + 15; }));
  for (auto& m : sent.ofType("window_closed")) {
    if (m["window"] != 4026531841u) { EXPECT_EQ("disconnected", m["reason"]); }
  }
}

TEST(WindowShareSession, OneOfferAtATimeWithItsGeneration) {
  SentMessages sent;
  auto session = WindowShareSession::create("test", std::ref(sent));
  testing::SessionEnd end(session);
  Answerer headset;
  session->handle({{"type", "window_test"}, {"still", true}, {"codecs", {"H264"}}});
  size_t at = 0;
  auto offer = sent.waitType("window_offer", 0, 10s, &at);
  ASSERT_TRUE(offer);
  EXPECT_EQ(1, (*offer)["peer"]);
  EXPECT_EQ((json{{"0", 4026531840u}}), (*offer)["tracks"]);
  EXPECT_TRUE((*offer)["input"].is_boolean());

  // A second window while the first offer is out: no offer until the answer.
  session->handle({{"type", "window_test"}, {"still", true}});
  ASSERT_TRUE(sent.wait([](const json& m) { return m.value("type", "") == "window_opened" && m["window"] == 4026531841u; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, sent.ofType("window_offer").size());
  std::string answer = headset.answer(*offer);
  ASSERT_FALSE(answer.empty());
  // An answer of another generation is ignored; so is one while no offer is out.
  session->handle({{"type", "window_answer"}, {"sdp", answer}, {"peer", 0}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(1u, sent.ofType("window_offer").size());
  session->handle({{"type", "window_answer"}, {"sdp", answer}});  // no "peer": taken
  auto second = sent.waitType("window_offer", at + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(1, (*second)["peer"]);
  EXPECT_EQ((json{{"0", 4026531840u}, {"1", 4026531841u}}), (*second)["tracks"]);
  session->handle({{"type", "window_answer"}, {"sdp", headset.answer(*second)}, {"peer", 1}});
  std::this_thread::sleep_for(200ms);
  session->handle({{"type", "window_answer"}, {"sdp", answer}, {"peer", 1}});  // nothing out now
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, sent.ofType("window_offer").size());
  EXPECT_TRUE(sent.ofType("window_error").empty());
  // Local candidates carry the generation.
  for (auto& c : sent.ofType("window_candidate")) {
    EXPECT_EQ(1, c["peer"]);
    EXPECT_TRUE(c["candidate"].is_string() && c["index"].is_number_integer() && c["mid"].is_string()) << c;
  }

  // Closing one renegotiates; closing the last drops the connection; the next one is number 3.
  size_t mark = sent.size();
  session->handle({{"type", "window_close"}, {"window", 4026531840u}});
  auto third = sent.wait(is("window_offer"), mark);
  ASSERT_TRUE(third);
  EXPECT_EQ((json{{"1", 4026531841u}}), (*third)["tracks"]);
  session->handle({{"type", "window_answer"}, {"sdp", headset.answer(*third)}, {"peer", 1}});
  session->handle({{"type", "window_stop"}});
  ASSERT_TRUE(sent.wait(is("window_closed"), mark + 1));
  mark = sent.size();
  session->handle({{"type", "window_test"}, {"still", true}});
  auto fresh = sent.wait(is("window_offer"), mark);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(3, (*fresh)["peer"]);
  session->handle({{"type", "window_stop"}});
}

TEST(WindowShareSession, AnUnansweredConnectionIsRebuiltWithGrowingPauses) {
  SentMessages sent;
  WindowShareSession::Settings settings;
  settings.answerTimeout = 0.3;
  settings.reconnectFirstPause = 0.5;
  auto session = WindowShareSession::create("test", std::ref(sent), settings);
  testing::SessionEnd end(session);
  session->handle({{"type", "window_test"}, {"still", true}});
  using clock = std::chrono::steady_clock;
  std::vector<std::pair<clock::time_point, json>> offers;
  size_t from = 0;
  while (offers.size() < 4) {
    size_t at = 0;
    auto offer = sent.waitType("window_offer", from, 10s, &at);
    ASSERT_TRUE(offer) << offers.size();
    offers.emplace_back(clock::now(), *offer);
    from = at + 1;
  }
  for (size_t i = 0; i < offers.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i + 1), offers[i].second["peer"]);
  auto errors = sent.ofType("window_error");
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ((json{{"type", "window_error"}, {"code", "reconnecting"},
                  {"message", "The headset did not answer the window offer."}}),
            errors[0]);
  // 0.3 s to answer, then the first rebuild at once, the next after 0.5 s more, then 1 s more.
  auto gap = [&](size_t i) { return offers[i + 1].first - offers[i].first; };
  EXPECT_LT(gap(0), 1s);
  EXPECT_GE(gap(1), 750ms);
  EXPECT_GE(gap(2), 1250ms);
  // An old generation's candidate is dropped; the session goes on.
  session->handle({{"type", "window_candidate"}, {"peer", 1}, {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}});
  session->handle({{"type", "window_stop"}});
  EXPECT_TRUE(sent.wait(is("window_closed")));
}

// Frames encoded so far per media id.
std::map<std::string, double> encoded(WindowShareSession& session) {
  std::promise<std::map<std::string, double>> done;
  session.statistics([&](std::optional<streaming::Stats> report) {
    std::map<std::string, double> frames;
    if (report)
      for (auto& out : report->outbounds) frames[out.mid.value_or("?")] = out.framesEncoded.value_or(0);
    done.set_value(frames);
  });
  return done.get_future().get();
}

// Two scrolling test windows of the window self test's size at the least
// bitrate, opened at their unfocused 5 frames a second: the focused one is
// encoded at its 30 (its encoder shares the bitrate by the rate the frames
// come at, not the one it was set up with), the other at its 5 (no repeats
// fill it up to ten), and a paused one not at all.
TEST(WindowShareSession, TheFocusedWindowGetsItsRateAndAPausedOneNone) {
  SentMessages sent;
  auto session = WindowShareSession::create("test", std::ref(sent));
  testing::SessionEnd end(session);
  Answerer headset;
  session->handle({{"type", "window_test"}, {"count", 2}, {"width", 1280}, {"height", 800}, {"fps", 30},
                   {"unfocused_fps", 5}, {"max_bitrate", 500000}, {"codecs", {"H264"}}});
  // Answer every offer until both tracks are in one.
  size_t from = 0;
  for (;;) {
    size_t at = 0;
    auto offer = sent.waitType("window_offer", from, 10s, &at);
    ASSERT_TRUE(offer);
    session->handle({{"type", "window_answer"}, {"sdp", headset.answer(*offer)}, {"peer", (*offer)["peer"]}});
    from = at + 1;
    if ((*offer)["tracks"].size() == 2) break;
  }
  ASSERT_TRUE(eventually([&] { return encoded(*session).size() == 2 && encoded(*session)["1"] > 0; }, 10s));
  session->handle({{"type", "window_focus"}, {"window", 4026531840u}});
  std::this_thread::sleep_for(1s);
  auto before = encoded(*session);
  std::this_thread::sleep_for(3s);
  auto after = encoded(*session);
  double focused = (after["0"] - before["0"]) / 3, other = (after["1"] - before["1"]) / 3;
  EXPECT_GT(focused, 25) << focused << " and " << other;
  EXPECT_LT(other, 6.5) << focused << " and " << other;
  EXPECT_GT(other, 3) << focused << " and " << other;

  // Paused: nothing new is encoded (the repeater stops too).
  session->handle({{"type", "window_pause"}, {"window", 4026531840u}});
  std::this_thread::sleep_for(500ms);
  before = encoded(*session);
  std::this_thread::sleep_for(1s);
  after = encoded(*session);
  EXPECT_LE(after["0"] - before["0"], 1);
  session->handle({{"type", "window_pause"}, {"window", 4026531840u}, {"paused", false}});
  EXPECT_TRUE(eventually([&] { return encoded(*session)["0"] > after["0"] + 5; }, 30s));
  session->handle({{"type", "window_stop"}});
}

TEST(WindowShareSession, StatisticsLine) {
  auto session = WindowShareSession::create("test", nullptr);
  testing::SessionEnd end(session);
  EXPECT_EQ("", session->summary(streaming::Stats{}));
  auto stream = [](std::optional<std::string> mid, double bytes, double frames, std::optional<double> encode) {
    streaming::Stats::Outbound out;
    out.mid = mid;
    out.bytesSent = bytes;
    out.framesEncoded = frames;
    out.totalEncodeTime = encode;
    out.frameWidth = 1882;
    out.frameHeight = 1222;
    out.encoderImplementation = "x264";
    out.qualityLimitationReason = "none";
    return out;
  };
  streaming::Stats report;
  report.outbounds = {stream("2", 0, 0, 0.5), stream("10", 0, 10, std::nullopt), stream(std::nullopt, 0, 4, 0.2)};
  auto line = session->summary(report);
  EXPECT_EQ("3 streams, 0.0 Mbit/s; 10: 1882x1222 ", line.substr(0, 37)) << line;
  EXPECT_NE(std::string::npos, line.find(" encode 0.0 ms x264 none; 2: 1882x1222")) << line;  // no encode time
  EXPECT_NE(std::string::npos, line.find("2: 1882x1222 0 fps 0.0 Mbit/s encode 500.0 ms")) << line;  // 0 frames
  EXPECT_NE(std::string::npos, line.find("; ?: 1882x1222 ")) << line;
  EXPECT_NE(std::string::npos, line.find("encode 50.0 ms x264 none")) << line;
  // The next line counts from the previous one.
  std::this_thread::sleep_for(100ms);
  report.outbounds = {stream("2", 1'000'000, 10, 0.5)};
  line = session->summary(report);
  EXPECT_EQ("1 streams, ", line.substr(0, 11)) << line;
  double mbits = std::stod(line.substr(11));
  EXPECT_GT(mbits, 20);  // 8 Mbit in about 0.1 s
  EXPECT_LT(mbits, 90);
}

}  // namespace
}  // namespace ombrel::windows
