// The WebRTC layer against real receivers: headless Chromium through the
// browser harness (what the headset decodes), and a receiving peer of our own
// for what Chromium cannot take (H.264 High, H.265).
#include "platform/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::streaming {
namespace {

using testing::BrowserHarness;
using testing::eventually;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Everything a peer reports, kept for the test thread.
struct Recorder {
  // Callbacks write these lists on the library's threads while the test thread reads them, so each
  // access takes this lock. It is held only for the list operation, never across a call into the
  // layer.
  std::mutex lock;
  std::vector<Json> candidates;
  std::vector<ConnectionState> states;
  std::vector<std::string> messages;
  std::vector<ChannelState> channelStates;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;

  // The callbacks capture this recorder by pointer, so it has to outlive the peer; the tests
  // declare it first so that it is destroyed last. The three lambdas fill Events by position:
  // candidate, connection state, remote channel.
  PeerConnection::Events peerEvents() {
    return {[this](std::string candidate, int index, std::string mid) {
              std::lock_guard guard(lock);
              candidates.push_back({{"candidate", candidate}, {"index", index}, {"mid", mid}});
            },
            [this](ConnectionState state) {
              std::lock_guard guard(lock);
              states.push_back(state);
            },
            [this](std::shared_ptr<DataChannel> channel) {
              std::lock_guard guard(lock);
              remoteChannels.push_back(channel);
            }};
  }
  DataChannel::Events channelEvents() {
    return {[this](ChannelState state) {
              std::lock_guard guard(lock);
              channelStates.push_back(state);
            },
            [this](std::string data, bool) {
              std::lock_guard guard(lock);
              messages.push_back(data);
            }};
  }
  // Searches the whole history, not the latest state, so a state that came and went between two
  // polls still counts. After connected, then disconnected, reached(connected) stays true.
  bool reached(ConnectionState state) {
    std::lock_guard guard(lock);
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  bool channelOpen() {
    std::lock_guard guard(lock);
    return std::find(channelStates.begin(), channelStates.end(), ChannelState::open) != channelStates.end();
  }
  // Empties the list under the same lock that reads it, so repeated polling hands over each
  // candidate once and loses none that arrives in between.
  std::vector<Json> takeCandidates() {
    std::lock_guard guard(lock);
    return std::exchange(candidates, {});
  }
  // Returns a copy and leaves the list as it is, unlike takeCandidates. A test can poll until it
  // is non-empty and then still read the same first message.
  std::vector<std::string> takeMessages() {
    std::lock_guard guard(lock);
    return messages;
  }
};

// A moving BGRX pattern pushed at about 30 frames a second.
// Pushes a moving pattern every 33 ms, `count` frames (-1: until destroyed).
class PatternPusher {
 public:
  // The thread uses `source` by reference, so the source must outlive this object. With -1, `n`
  // never equals `count` and only the stop flag ends the loop.
  PatternPusher(VideoSource& source, int width, int height, int count = -1)
      : thread_([this, &source, width, height, count] {
      std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
      for (int n = 0; !stop_ && n != count; ++n) {
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            // The frame number shifts each colour, so successive frames differ and the encoder has
            // something to code. The cast wraps at 256: x = 255 in frame 1 gives 259, stored as 3.
            p[0] = static_cast<uint8_t>(x + n * 4);
            p[1] = static_cast<uint8_t>(y + n * 2);
            p[2] = static_cast<uint8_t>((x ^ y) + n);
            p[3] = 255;
          }
        }
        // Rows are packed, so the stride is width * 4, or 2560 bytes for 640 pixels. The next
        // round overwrites this buffer, so the source must be done with the pixels when the call
        // returns.
        source.pushBgrx(pixels.data(), width * 4, width, height, 0);
        std::this_thread::sleep_for(33ms);
      }
    }) {}
  // The flag is read once per frame, so the join may take the rest of a frame and its 33 ms sleep.
  // Without the join, destroying a running std::thread would terminate the process.
  ~PatternPusher() {
    stop_ = true;
    wait();
  }
  // Blocks until all `count` frames are pushed; with -1 it returns only once the destructor has
  // set the flag. The joinable check lets the destructor call it again after a test already has.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialised in this order, and the new thread
  // reads the flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Turns the callback into a blocking call. The callback must run exactly once: never would hang
// the test, and a second set_value would throw. A failure comes back as text starting with "error:
// ", which callers can test for.
std::string await(const std::function<void(PeerConnection::DescriptionDone)>& call) {
  std::promise<std::string> result;
  call([&](std::optional<std::string> sdp, std::string error) { result.set_value(sdp ? *sdp : "error: " + error); });
  return result.get_future().get();
}

// Blocks like await, but hands back the optional error: empty means success, which is why callers
// wrap it in ASSERT_FALSE.
std::optional<std::string> awaitDone(const std::function<void(PeerConnection::Done)>& call) {
  std::promise<std::optional<std::string>> result;
  call([&](std::optional<std::string> error) { result.set_value(error); });
  return result.get_future().get();
}

Stats awaitStats(PeerConnection& peer) {
  std::promise<Stats> result;
  peer.stats([&](Stats stats) { result.set_value(std::move(stats)); });
  return result.get_future().get();
}

// Our codecs in the order that puts `first` (a name and a profile-level-id prefix) first.
std::vector<Codec> preferring(const std::string& name, const std::string& profile) {
  // A stable partition moves the matches forward and keeps the order within both groups, so the
  // other codecs remain as fallbacks. "42e0" matches 42e01f but not 42001f; an empty profile
  // matches every codec of that name.
  auto codecs = Runtime::shared().senderVideoCodecs();
  std::stable_partition(codecs.begin(), codecs.end(), [&](const Codec& c) {
    return c.name == name && c.profileLevelId().rfind(profile, 0) == 0;
  });
  return codecs;
}

TEST(WebRtcLayer, OffersOurEncodersFirstWithBuiltinsAfter) {
  std::vector<std::string> texts;
  for (auto& codec : Runtime::shared().senderVideoCodecs()) texts.push_back(codec.text());
  // A missing codec gives texts.size(), one past the last valid index, which is what the loop
  // below checks for.
  auto position = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  for (auto text : {"H265", "H264/640c1f", "H264/4d001f", "H264/42e01f", "H264/42001f", "VP8"}) {
    EXPECT_LT(position(text), static_cast<long>(texts.size())) << text << " missing";
  }
  EXPECT_LT(position("H265"), position("H264/640c1f"));
  EXPECT_LT(position("H264/42001f"), position("VP8"));
}

TEST(WebRtcLayer, ChromiumDecodesWhatWeSendAndTalksOnTheChannel) {
  // missing() returns a reason when the browser cannot be used here; the test is then skipped with
  // that text instead of failing.
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  BrowserHarness browser;
  struct Case {
    std::string ask;  // what the headset takes
    std::string name, profile;  // what we prefer
    std::string mime, encoder;
  };
  const Case cases[] = {
      {"H264/42e0", "H264", "42e0", "video/H264", "x264"},
      {"H264/4d00", "H264", "4d00", "video/H264", "x264"},
      {"VP8", "VP8", "", "video/VP8", "libvpx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    Recorder recorder;
    std::string error;
    auto peer = Runtime::shared().makePeerConnection({}, recorder.peerEvents(), error);
    ASSERT_TRUE(peer) << error;
    auto source = Runtime::shared().makeScreenSource();
    PeerConnection::SendSettings settings;
    settings.trackId = "display";
    settings.streamIds = {"display"};
    settings.maxBitrate = 8'000'000;
    settings.maxFramerate = 30;
    ASSERT_TRUE(peer->addVideo(*source, settings, error)) << error;
    EXPECT_FALSE(peer->setCodecPreferences(preferring(c.name, c.profile)));
    peer->maintainResolution();
    peer->setBitrates(1'000'000, 4'000'000, 8'000'000);
    // Created before the offer so that the offer already describes the data channel; adding the
    // first one later would need another negotiation. Ordered and without a packet lifetime, it
    // delivers reliably.
    auto channel = peer->createDataChannel("ombrel", true, std::nullopt, recorder.channelEvents());
    ASSERT_TRUE(channel);

    auto offer = await([&](auto done) { peer->createOffer(done); });
    ASSERT_NE(offer.rfind("error: ", 0), 0u) << offer;
    // Setting the local description starts candidate gathering, so the recorder begins to fill
    // from here on.
    ASSERT_FALSE(awaitDone([&](auto done) { peer->setLocalDescription(SdpType::offer, offer, done); }));
    // Declared after the source, so the pushing thread is joined before the source goes away. It
    // runs until the end of this case.
    PatternPusher pusher(*source, 640, 360);
    auto answer = browser.answer(offer, {c.ask});
    ASSERT_FALSE(awaitDone([&](auto done) { peer->setRemoteDescription(SdpType::answer, answer, done); }));

    // Candidates both ways until connected (the harness takes loopback ones only).
    bool connected = eventually(
        [&] {
          for (auto& candidate : recorder.takeCandidates()) {
            browser.addCandidate(candidate["candidate"], candidate["mid"], candidate["index"]);
          }
          // A zero timeout drains the candidates already queued without waiting, so each poll also
          // gets to send ours and check the state.
          while (auto event = browser.waitEvent([](const Json& e) { return e["event"] == "candidate"; }, 0ms)) {
            // No completion is passed, so a refused candidate goes unnoticed here; it matters only
            // if the connection then fails to come up in time.
            peer->addIceCandidate((*event)["candidate"], (*event)["index"], (*event)["mid"].get<std::string>(), nullptr);
          }
          return recorder.reached(ConnectionState::connected);
        },
        20s);
    ASSERT_TRUE(connected);
    // The channel opens over the established transport, so it can lag behind the connected state
    // and gets its own wait.
    ASSERT_TRUE(eventually([&] { return recorder.channelOpen(); }, 10s));

    Json frames;
    // Assigning inside the condition keeps the last snapshot, which the size checks below and the
    // failure text then use.
    EXPECT_TRUE(eventually([&] { return (frames = browser.frames())["count"].get<int>() >= 10; }, 20s)) << frames;
    EXPECT_EQ(frames["width"], 640);
    EXPECT_EQ(frames["height"], 360);
    Json inbound, codec;
    for (auto& entry : browser.stats()) {
      if (entry.value("type", "") == "inbound-rtp" && entry.value("kind", "") == "video") inbound = entry;
    }
    // The inbound stream names its codec only by id, so a second pass looks that entry up. The
    // is_object check comes first because value() throws on a null Json.
    for (auto& entry : browser.stats()) {
      if (inbound.is_object() && entry.value("id", "") == inbound.value("codecId", "")) codec = entry;
    }
    EXPECT_EQ(codec.value("mimeType", ""), c.mime);
    if (c.name == "H264") {
      EXPECT_EQ(codec.value("sdpFmtpLine", "").find("profile-level-id=" + c.profile) != std::string::npos, true)
          << codec.dump();
    }

    Stats stats;
    // An absent framesEncoded compares as less than 5, so the wait simply goes on until the sender
    // reports more than five encoded frames.
    EXPECT_TRUE(eventually([&] { return (stats = awaitStats(*peer)).outbound && stats.outbound->framesEncoded > 5; }, 10s));
    ASSERT_TRUE(stats.outbound);
    EXPECT_EQ(stats.outbound->mimeType.value_or("?"), c.mime);
    EXPECT_NE(stats.outbound->encoderImplementation.value_or("?").find(c.encoder), std::string::npos)
        << stats.outbound->encoderImplementation.value_or("?");
    EXPECT_EQ(stats.outbound->frameWidth.value_or(0), 640);

    browser.send("ombrel", R"({"type":"pointer","u":0.5})");
    EXPECT_TRUE(eventually([&] { return !recorder.takeMessages().empty(); }, 10s));
    EXPECT_EQ(recorder.takeMessages().at(0), R"({"type":"pointer","u":0.5})");
    EXPECT_TRUE(channel->sendText(R"({"type":"cursor_owner","name":null})"));
    auto message = browser.waitEvent([](const Json& e) { return e["event"] == "message"; });
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["data"], R"({"type":"cursor_owner","name":null})");
    EXPECT_FALSE((*message)["binary"].get<bool>());

    // The browser is shared by all cases, so its peer is closed here too before the next case asks
    // for a new answer.
    channel->close();
    peer->close();
    browser.closePeer();
  }
}

// What Chromium cannot take (H.264 High, H.265) goes to a receiving peer of
// our own in this process; it answers as the DTLS client.
TEST(WebRtcLayer, OwnReceiverDecodesHighProfileAndH265) {
  struct Case {
    std::string name, profile, mime, encoder;
  };
  const Case cases[] = {
      {"H264", "640c", "video/H264", "x264"},
      {"H265", "", "video/H265", "x265"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.profile);
    Recorder sending, receiving;
    std::string error;
    auto sender = Runtime::shared().makePeerConnection({}, sending.peerEvents(), error);
    auto receiver = Runtime::shared().makePeerConnection({}, receiving.peerEvents(), error);
    ASSERT_TRUE(sender && receiver) << error;
    auto source = Runtime::shared().makeScreenSource();
    PeerConnection::SendSettings settings;
    settings.streamIds = {"display"};
    ASSERT_TRUE(sender->addVideo(*source, settings, error)) << error;
    EXPECT_FALSE(sender->setCodecPreferences(preferring(c.name, c.profile)));
    auto offer = await([&](auto done) { sender->createOffer(done); });
    ASSERT_FALSE(awaitDone([&](auto done) { sender->setLocalDescription(SdpType::offer, offer, done); }));
    // The order matters: the receiver can make an answer only once it holds the offer, and the
    // sender can take that answer only after setting its own offer locally.
    ASSERT_FALSE(awaitDone([&](auto done) { receiver->setRemoteDescription(SdpType::offer, offer, done); }));
    auto answer = await([&](auto done) { receiver->createAnswer(done); });
    // The default configuration has answerAsDtlsClient set, which has to show up in the answer as
    // the active role.
    EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
    ASSERT_FALSE(awaitDone([&](auto done) { receiver->setLocalDescription(SdpType::answer, answer, done); }));
    ASSERT_FALSE(awaitDone([&](auto done) { sender->setRemoteDescription(SdpType::answer, answer, done); }));
    auto exchange = [](Recorder& from, PeerConnection& to) {
      for (auto& candidate : from.takeCandidates()) {
        std::string line = candidate["candidate"];
        if (line.find(" 127.0.0.1 ") == std::string::npos) continue;  // loopback only
        to.addIceCandidate(line, candidate["index"], candidate["mid"].get<std::string>(), nullptr);
      }
    };
    ASSERT_TRUE(eventually(
        [&] {
          exchange(sending, *receiver);
          exchange(receiving, *sender);
          return sending.reached(ConnectionState::connected) && receiving.reached(ConnectionState::connected);
        },
        20s));
    // Every picture the sender encoded is shown, the last one too, when
    // nothing comes after it (a decoder that holds one back shows each a
    // frame late).
    PatternPusher pusher(*source, 640, 360, 20);
    // Returns after all 20 frames, at least 660 ms of pushing, so no new input can move the counts
    // compared below.
    pusher.wait();
    ReceivedVideo video;
    Stats stats;
    EXPECT_TRUE(eventually(
        [&] {
          video = receiver->receivedVideo();
          stats = awaitStats(*sender);
          // Compares with the frames encoded, not the 20 pushed, since the sender may drop some:
          // 18 shown of 18 passes, 17 of 18 keeps waiting. The minimum of 10 rules out a match at
          // zero, and -1 for a missing count never matches.
          return stats.outbound && video.frames >= 10 &&
                 static_cast<double>(video.frames) == stats.outbound->framesEncoded.value_or(-1);
        },
        20s))
        << video.frames << " shown of " << (stats.outbound ? stats.outbound->framesEncoded.value_or(-1) : -1);
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.height, 360);
    ASSERT_TRUE(stats.outbound);
    EXPECT_EQ(stats.outbound->mimeType.value_or("?"), c.mime);
    EXPECT_NE(stats.outbound->encoderImplementation.value_or("?").find(c.encoder), std::string::npos);
    // H265 has no profile in the table, so only the H.264 case checks that the receiver's answer
    // kept the High profile.
    if (!c.profile.empty()) { EXPECT_NE(answer.find("profile-level-id=" + c.profile), std::string::npos) << answer; }
    sender->close();
    receiver->close();
  }
}

}  // namespace
}  // namespace ombrel::streaming
