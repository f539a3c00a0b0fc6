// Display sessions with a synthetic picture: against headless Chromium as the
// headset (offer, answer, decoded frames, input on the data channel, stop),
// and without a peer for the start failures, the watchdog, the end of a
// session and the statistics line.
#include "service/display/display_session.hpp"
#include "service/display/display_selftest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_usage.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::BrowserHarness;
using testing::eventually;
using testing::residentKiB;
using testing::threadCount;
using namespace std::chrono_literals;

// A moving I420 picture at about 30 frames a second, or a failure.
class SyntheticSource : public StreamSource {
 public:
  enum class Mode { frames, noDisplay, hang };
  SyntheticSource(Mode mode, int width, int height) : mode_(mode), width_(width), height_(height) {}
  ~SyntheticSource() override { stop(); }

  Info start(const DisplayOptions&) override {
    if (mode_ == Mode::noDisplay) throw DisplayError::noDisplay();
    if (mode_ == Mode::hang) {
      std::unique_lock guard(lock_);
      stopped_.wait(guard, [this] { return stop_; });
      throw DisplayError::stopped();
    }
    std::lock_guard guard(lock_);
    thread_ = std::thread([this] { run(); });
    return {7, width_, height_, width_, height_};
  }
  void setFrameHandler(FrameHandler handler) override {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
  }
  void stop() override {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    for (int n = 0;; ++n) {
      auto buffer = std::make_shared<VideoBuffer>(PixelFormat::i420, width_, height_);
      for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) buffer->y()[y * buffer->strideY() + x] = static_cast<uint8_t>(x + y + n * 3);
      }
      std::memset(buffer->u(), 128, static_cast<size_t>(buffer->strideU()) * buffer->chromaHeight());
      std::memset(buffer->v(), 90, static_cast<size_t>(buffer->strideV()) * buffer->chromaHeight());
      FrameHandler handler;
      {
        std::unique_lock guard(lock_);
        if (stop_) return;
        handler = handler_;
      }
      if (handler) handler(buffer, monotonicNs());
      std::unique_lock guard(lock_);
      if (stopped_.wait_for(guard, 33ms, [this] { return stop_; })) return;
    }
  }

  Mode mode_;
  int width_, height_;
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stop_ = false;
  FrameHandler handler_;
  std::thread thread_;
};

// Input as the session hands it on.
class RecordingInput : public StreamInput {
 public:
  bool permitted() override { return true; }
  void setDisplay(uint32_t id) override { display = id; }
  std::optional<std::string> handle(const json& message) override {
    std::lock_guard guard(lock);
    received.push_back(message);
    return std::nullopt;
  }
  void release() override { ++releases; }
  std::optional<Hover> hover(const Hover& h) override { return h; }
  std::optional<Hover> advance(int64_t) override { return std::nullopt; }
  void resetOrder() override {}
  void useCursorOwnership(bool on) override { ownership = on; }
  std::optional<std::string> cursorOwner() override {
    std::lock_guard guard(lock);
    return ownership ? owner : std::nullopt;
  }
  std::vector<json> inputs() {
    std::lock_guard guard(lock);
    return received;
  }

  std::mutex lock;
  std::vector<json> received;
  std::atomic<uint32_t> display{0};
  std::atomic<int> releases{0};
  std::atomic<bool> ownership{false};
  std::optional<std::string> owner;
};

// The attached link: every message the session sends it.
struct Link {
  std::mutex lock;
  std::vector<json> messages;
  DisplaySession::Signal signal() {
    return [this](const json& message) {
      std::lock_guard guard(lock);
      messages.push_back(message);
    };
  }
  std::optional<json> find(const std::string& type, size_t from = 0) {
    std::lock_guard guard(lock);
    for (size_t i = from; i < messages.size(); ++i) {
      if (messages[i].value("type", "") == type) return messages[i];
    }
    return std::nullopt;
  }
  std::optional<json> waitFor(const std::string& type, std::chrono::milliseconds timeout = 10s) {
    std::optional<json> found;
    eventually([&] { return (found = find(type)).has_value(); }, timeout);
    return found;
  }
  std::vector<json> taken(const std::string& type, size_t& seen) {
    std::lock_guard guard(lock);
    std::vector<json> out;
    for (; seen < messages.size(); ++seen) {
      if (messages[seen].value("type", "") == type) out.push_back(messages[seen]);
    }
    return out;
  }
};

struct Harness {
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  std::atomic<int> ended{0};
  std::shared_ptr<DisplaySession> session;
  Link link;
  std::string token;

  explicit Harness(SyntheticSource::Mode mode = SyntheticSource::Mode::frames, DisplaySession::Timings timings = {}) {
    DisplaySession::Parts parts;
    parts.makeSource = [mode](StreamSource::OnStop) { return std::make_shared<SyntheticSource>(mode, 640, 360); };
    parts.input = input;
    parts.timings = timings;
    session = DisplaySession::create("test", parts, [this](std::shared_ptr<DisplaySession>) { ++ended; });
    token = session->attach(link.signal());
  }
  ~Harness() { session->closeNow(); }
};

TEST(DisplaySession, StreamsToChromiumAndTakesItsInput) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  BrowserHarness browser;
  Harness h;
  h.session->handle({{"type", "start"}, {"codecs", {"h264"}}, {"fps", 30}, {"cursor_ownership", true}});
  auto offer = h.link.waitFor("offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["width"], 640);
  EXPECT_EQ((*offer)["height"], 360);
  EXPECT_EQ((*offer)["fps"], 30);
  EXPECT_EQ((*offer)["display"], json({{"id", 7}, {"pixel_width", 640}, {"pixel_height", 360}, {"point_width", 640}, {"point_height", 360}}));
  EXPECT_EQ((*offer)["channel"], "ombrel");
  EXPECT_EQ((*offer)["input"], true);
  ASSERT_TRUE((*offer)["session"].is_string());
  EXPECT_EQ(h.session->stream(), (*offer)["session"].get<std::string>());
  EXPECT_EQ(h.input->display, 7u);

  auto answer = browser.answer((*offer)["sdp"], {"H264/42e0"});
  h.session->handle({{"type", "answer"}, {"sdp", answer}});
  size_t seen = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& c : h.link.taken("candidate", seen)) browser.addCandidate(c["candidate"], c["mid"], c["index"]);
        return browser.waitEvent([](const json& e) { return e["event"] == "channel" && e["state"] == "open"; }, 0ms)
            .has_value();
      },
      20s));
  json frames;
  EXPECT_TRUE(eventually([&] { return (frames = browser.frames())["count"].get<int>() >= 10; }, 20s)) << frames;
  EXPECT_EQ(frames["width"], 640);
  EXPECT_EQ(frames["height"], 360);
  json codec, inbound;
  auto stats = browser.stats();
  for (auto& entry : stats) {
    if (entry.value("type", "") == "inbound-rtp" && entry.value("kind", "") == "video") inbound = entry;
  }
  for (auto& entry : stats) {
    if (inbound.is_object() && entry.value("id", "") == inbound.value("codecId", "")) codec = entry;
  }
  EXPECT_EQ(codec.value("mimeType", ""), "video/H264");

  // The pointer owner goes out on the channel once there is one.
  {
    std::lock_guard guard(h.input->lock);
    h.input->owner = "headset";
  }
  h.session->cursorOwnerChanged();
  auto owner = browser.waitEvent([](const json& e) { return e["event"] == "message"; });
  ASSERT_TRUE(owner);
  EXPECT_EQ(json::parse((*owner)["data"].get<std::string>()), json({{"type", "cursor_owner"}, {"name", "headset"}}));

  // Peer input is parsed defensively: only the well-formed pointer message gets through.
  for (const char* bad : {"not json", "[1,2,3]", "{\"type\": 5}", "{\"type\":\"hover\",\"pointer_seq\":1,\"after\":0,\"u\":0.5,\"v\":0.5}",
                          "{\"type\":\"answer\",\"sdp\":\"x\"}"}) {
    browser.send("ombrel", bad);
  }
  browser.send("ombrel", "{\"type\":\"text\",\"text\":\"" + std::string(200'000, 'a') + "\"}");  // far larger than any input
  browser.send("ombrel", R"({"type":"pointer","u":0.25,"v":0.75,"phase":"move"})");
  ASSERT_TRUE(eventually([&] { return !h.input->inputs().empty(); }, 10s));
  auto inputs = h.input->inputs();
  ASSERT_EQ(inputs.size(), 1u) << inputs.back();
  EXPECT_EQ(inputs[0]["u"], 0.25);

  // "stop" over the channel: the stream stops, "stopped" goes to the link, the session stays.
  browser.send("ombrel", R"({"type":"stop"})");
  ASSERT_TRUE(h.link.waitFor("stopped"));
  EXPECT_FALSE(h.session->stream());
  EXPECT_EQ(h.ended, 0);
  EXPECT_TRUE(browser.waitEvent([](const json& e) { return e["event"] == "channel" && e["state"] == "closed"; }));
}

TEST(DisplaySession, FailuresReachTheHeadsetAndEndOnlyWithoutALink) {
  struct Case {
    const char* what;
    SyntheticSource::Mode mode;
    std::string code, message;
  };
  const Case cases[] = {
      {"no display", SyntheticSource::Mode::noDisplay, "no_display", DisplayError::noDisplay().message()},
      {"capture never starts", SyntheticSource::Mode::hang, "failed",
       "The computer's screen capture did not start. Open the computer's desktop again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplaySession::Timings timings;
    timings.startWatchdog = 0.3;
    Harness h(c.mode, timings);
    h.session->handle({{"type", "start"}});
    auto error = h.link.waitFor("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], c.code);
    EXPECT_EQ((*error)["message"], c.message);
    EXPECT_TRUE(eventually([&] { return !h.session->stream(); }));
    EXPECT_EQ(h.ended, 0) << "a session with a link stays";
  }
  // "stop" with nothing running still answers; without a link the session ends.
  Harness h;
  h.session->handle({{"type", "stop"}});
  EXPECT_TRUE(h.link.waitFor("stopped"));
  h.session->detach("not the token");
  h.session->handle({{"type", "answer"}, {"sdp", "ignored without a peer"}});
  h.session->detach(h.token);
  EXPECT_TRUE(eventually([&] { return h.ended == 1; }));
}

TEST(DisplaySession, RestartGivesANewStreamAndLeavesTheOldOneStopped) {
  Harness h;
  h.session->handle({{"type", "start"}, {"codecs", {"H264"}}});
  auto first = h.link.waitFor("offer");
  ASSERT_TRUE(first);
  h.session->handle({{"type", "start"}, {"codecs", {"H264"}}});
  std::optional<json> second;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(h.link.lock);
    int offers = 0;
    for (auto& m : h.link.messages) {
      if (m.value("type", "") == "offer" && ++offers == 2) second = m;
    }
    return second.has_value();
  }));
  EXPECT_NE((*first)["session"], (*second)["session"]);
  EXPECT_EQ(h.session->stream(), (*second)["session"].get<std::string>());
  EXPECT_GE(h.input->releases, 1);
}

TEST(DisplaySession, UsbStreamSendsPacketsThroughTheLinksVideo) {
  Harness h;
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> packets;
  h.token = h.session->attach(h.link.signal(), [&](uint32_t stream, std::vector<uint8_t> packet) {
    std::lock_guard guard(lock);
    packets.emplace_back(stream, std::move(packet));
    return true;
  });
  auto count = [&] {
    std::lock_guard guard(lock);
    return packets.size();
  };
  h.session->handle({{"type", "start"}, {"transport", "usb"}, {"stream", 5}, {"fps", 120}, {"max_width", 4000}});
  auto offer = h.link.waitFor("usb_offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, json({{"type", "usb_offer"}, {"stream", 5}, {"width", 640}, {"height", 360}, {"fps", 60}}));
  EXPECT_FALSE(h.link.find("offer")) << "no WebRTC for a USB stream";
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(packets[0].first, 5u);
    EXPECT_EQ(packets[0].second.at(0), 1) << "the first packet is a keyframe";
  }
  size_t before = count();
  h.session->handle({{"type", "usb_keyframe"}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    for (size_t i = before; i < packets.size(); ++i) {
      if (packets[i].second.at(0) == 1) return true;
    }
    return false;
  }));
  h.session->handle({{"type", "stop"}});
  ASSERT_TRUE(h.link.waitFor("stopped"));
  size_t stopped = count();
  std::this_thread::sleep_for(200ms);  // a stopped stream sends nothing more
  EXPECT_EQ(count(), stopped);

  // A "stream" that is no unsigned 32-bit number other than 0 means WebRTC.
  for (json stream : {json(0), json(-3), json(2.5), json("7"), json(4294967296.0)}) {
    SCOPED_TRACE(stream.dump());
    size_t at;
    {
      std::lock_guard guard(h.link.lock);
      at = h.link.messages.size();
    }
    h.session->handle({{"type", "start"}, {"transport", "usb"}, {"stream", stream}, {"codecs", {"H264"}}});
    EXPECT_TRUE(eventually([&] { return h.link.find("offer", at).has_value(); }));
  }
}

TEST(DisplaySession, StartStopCyclesLeaveNoThreadsOrMemoryBehind) {
  Harness h;
  auto cycle = [&] {
    size_t before;
    {
      std::lock_guard guard(h.link.lock);
      before = h.link.messages.size();
    }
    h.session->handle({{"type", "start"}, {"codecs", {"H264"}}});
    ASSERT_TRUE(eventually([&] { return h.link.find("offer", before).has_value(); }));
    h.session->handle({{"type", "stop"}});
    ASSERT_TRUE(eventually([&] { return h.link.find("stopped", before).has_value(); }));
  };
  for (int i = 0; i < 3; ++i) cycle();  // the library's threads and pools are made by now
  int threads = threadCount();
  long memory = residentKiB();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " threads, were " << threads;
  EXPECT_LT(residentKiB() - memory, 30 * 1024) << "KiB grew from " << memory;
}

TEST(DisplaySession, StatisticsLine) {
  Harness h;
  using Stats = streaming::Stats;
  Stats none;
  EXPECT_FALSE(h.session->summary(none, 100.0));

  Stats full;
  Stats::Outbound out;
  out.bytesSent = 1'250'000;
  out.codecId = "c1";
  out.mimeType = "video/H264";
  out.frameWidth = 1920;
  out.frameHeight = 1080;
  out.framesPerSecond = 59.7;
  out.encoderImplementation = "x264";
  out.qualityLimitationReason = "none";
  out.keyFramesEncoded = 3;
  out.nackCount = 1;
  out.pliCount = 2;
  full.outbound = out;
  Stats sparse;
  sparse.outbound = Stats::Outbound{};
  sparse.outbound->bytesSent = 1'250'000;
  sparse.outbound->mimeType = "video/H264";  // no codecId: the codec is unknown

  // Each report after the previous one; the first after the session's start (at 0 bytes).
  struct Case {
    const Stats* stats;
    double at;
    std::string line;
  };
  double start = sessionClock() + 1000;  // the session's own previous sample is older
  const Case cases[] = {
      {&full, start, ""},  // establishes the sample
      {&full, start + 10, "video/H264 1920x1080 59 fps 0.0 Mbit/s encoder x264 limited by none keyframes 3 nacks 1 plis 2"},
      {&sparse, start + 10.0001, "? 0x0 0 fps 0.0 Mbit/s encoder ? limited by ? keyframes 0 nacks 0 plis 0"},
  };
  for (const auto& c : cases) {
    auto line = h.session->summary(*c.stats, c.at);
    ASSERT_TRUE(line);
    if (!c.line.empty()) { EXPECT_EQ(*line, c.line); }
  }
  // 1 MB more in 0.0001 s counts as 0.001 s: 8000 Mbit/s, never a division by zero.
  Stats more = full;
  more.outbound->bytesSent = 2'250'000;
  auto line = h.session->summary(more, start + 10.0002);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" 8000.0 Mbit/s "), std::string::npos) << *line;
  // A report without outbound video leaves the previous sample as it was.
  EXPECT_FALSE(h.session->summary(none, start + 20));
  more.outbound->bytesSent = 3'500'000;
  line = h.session->summary(more, start + 20.0002);
  EXPECT_NE(line->find(" 1.0 Mbit/s "), std::string::npos) << *line;
}

}  // namespace
}  // namespace ombrel::display

namespace ombrel::display {
namespace {

DisplaySession::Parts syntheticParts(SyntheticSource::Mode mode) {
  DisplaySession::Parts parts;
  parts.makeSource = [mode](StreamSource::OnStop) { return std::make_shared<SyntheticSource>(mode, 640, 360); };
  parts.input = std::make_shared<RecordingInput>();
  parts.timings.startWatchdog = 1;
  return parts;
}

TEST(DisplaySelfTest, ReportsTheWholeChainAndItsExitCode) {
  struct Case {
    const char* what;
    SyntheticSource::Mode mode;
    double seconds;
    json options;
    int32_t exit;
    json expected;  // keys the report must hold with these values
  };
  const Case cases[] = {
      {"H.264 High", SyntheticSource::Mode::frames, 2.5, {{"codecs", {"H264"}}}, 0,
       {{"ok", true}, {"width", 640}, {"height", 360}, {"channel", true}, {"ended", true}, {"codec", "video/H264"}}},
      {"H.265", SyntheticSource::Mode::frames, 2.5, {{"codecs", {"H265"}}}, 0,
       {{"ok", true}, {"codec", "video/H265"}}},
      {"no time to measure", SyntheticSource::Mode::frames, 0, json::object(), 1,
       {{"ok", false}, {"frames_detached", 0}}},
      {"no display", SyntheticSource::Mode::noDisplay, 2, json::object(), 2,
       {{"ok", false}, {"code", "no_display"}, {"message", DisplayError::noDisplay().message()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto test = DisplayStreamSelfTest::create(syntheticParts(c.mode));
    EXPECT_EQ(test->run(c.seconds, c.options), c.exit) << test->report();
    for (auto& [key, value] : c.expected.items()) EXPECT_EQ(test->report()[key], value) << key << " in " << test->report();
    if (c.exit == 0) {
      EXPECT_GT(test->report()["frames"].get<int>(), 0);
      EXPECT_GT(test->report()["frames_detached"].get<int>(), 0);
      EXPECT_GT(test->report()["decoded"].get<int>(), 0);
    }
  }
}

}  // namespace
}  // namespace ombrel::display
