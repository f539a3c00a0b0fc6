// The USB video route: packets of real screen frames that ffprobe reads as an
// H.264 stream, and the keyframe and skipping rules of the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>

#include "service/display/display_capture.hpp"
#include "service/display/usb_video_encoder.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Bytes = std::vector<uint8_t>;

// The NAL unit types of a packet, in order (after the flag byte).
std::vector<int> nalTypes(const Bytes& packet) {
  std::vector<int> types;
  for (std::size_t i = 1; i + 4 < packet.size(); ++i)
    if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 0 && packet[i + 3] == 1) types.push_back(packet[i + 4] & 0x1F);
  return types;
}

std::shared_ptr<VideoBuffer> gray(int w, int h, uint8_t level) {
  auto b = std::make_shared<VideoBuffer>(PixelFormat::i420, w, h);
  std::fill(b->y(), b->y() + w * h, level);
  std::fill(b->u(), b->u() + 2 * b->chromaWidth() * b->chromaHeight(), 128);
  return b;
}

TEST(UsbVideoRoute, PacketsOfTheScreenAreAnH264StreamOfItsSize) {
  testing::XDisplay x(testing::XDisplay::Options{800, 600, true});
  x.xterm("busy", "while :; do date +%s%N; done");  // changes every frame
  std::mutex lock;
  std::vector<Bytes> packets;
  std::unique_ptr<DisplayUSBEncoder> encoder;
  auto capture = DisplayCapture::create([](DisplayError) {}, {}, DisplayCapture::Settings{x.name(), PixelFormat::i420});
  auto info = capture->start(DisplayOptions(nlohmann::json{{"max_width", 1920}, {"fps", 60}}));
  encoder = std::make_unique<DisplayUSBEncoder>(info.width, info.height, 60, [&](Bytes packet) {
    std::lock_guard guard(lock);
    packets.push_back(std::move(packet));
    return true;
  });
  capture->setFrameHandler([&](std::shared_ptr<const VideoBuffer> frame, uint64_t ns) { encoder->submit(frame, ns); });
  // Until the stream holds more than ten packets and a second keyframe.
  eventually([&] {
    std::lock_guard guard(lock);
    return packets.size() > 10u && std::count_if(packets.begin(), packets.end(), [](const Bytes& p) { return p[0] == 1; }) >= 2;
  });
  capture->stop();
  encoder->invalidate();

  std::lock_guard guard(lock);
  ASSERT_GT(packets.size(), 10u);
  EXPECT_EQ(packets[0][0], 1) << "the first packet is a keyframe";
  auto first = nalTypes(packets[0]);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(first[1], 8);
  int keyframes = 0;
  for (const auto& p : packets) {
    keyframes += p[0] == 1;
    if (p[0] == 0) {
      EXPECT_NE(nalTypes(p).front(), 7) << "parameter sets only on keyframes";
    }
  }
  EXPECT_GE(keyframes, 2) << "a keyframe at least every second";

  testing::TempDir dir;
  std::string path = dir.path() + "/screen.h264";
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : packets) out.write(reinterpret_cast<const char*>(p.data() + 1), std::streamsize(p.size() - 1));
  }
  testing::ChildProcess probe({{testing::XDisplay::which("ffprobe"), "-v", "error", "-f", "h264", "-count_frames",
                                "-select_streams", "v:0", "-show_entries", "stream=codec_name,profile,width,height,nb_read_frames",
                                "-of", "default=noprint_wrappers=1", path},
                               {},
                               false,
                               {}});
  ASSERT_EQ(probe.waitExit(30s), 0) << probe.stderrText();
  std::string out = probe.stdoutText();
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("profile=High\n"), std::string::npos) << out;
  EXPECT_NE(out.find("width=800"), std::string::npos) << out;
  EXPECT_NE(out.find("height=600"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(packets.size())), std::string::npos)
      << out << " for " << packets.size() << " packets";
}

// A send callback that the test lets go of packet by packet.
struct GatedLink {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Bytes> packets;
  int open = 0;  // packets allowed through
  bool accept = true;
  DisplayUSBEncoder::Send send() {
    return [this](Bytes p) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return open > 0; });
      --open;
      packets.push_back(std::move(p));
      changed.notify_all();
      return accept;
    };
  }
  void let(int n) {
    std::lock_guard guard(lock);
    open += n;
    changed.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return packets.size() >= n; });
  }
  bool keyframe(std::size_t i) {
    std::lock_guard guard(lock);
    return packets.at(i)[0] == 1;
  }
};

TEST(UsbVideoEncoder, OneFrameInFlightAndTheKeyframeRules) {
  GatedLink link;
  DisplayUSBEncoder encoder(64, 48, 30, link.send());
  const uint64_t second = 1'000'000'000;
  auto frame = [&](uint8_t level) { return gray(64, 48, level); };

  encoder.submit(frame(10), 1 * second);  // held in send until let
  EXPECT_TRUE(encoder.busy());
  encoder.submit(frame(20), 1 * second + 1);  // skipped, not queued
  encoder.submit(frame(30), 1 * second + 2);
  link.let(1);
  ASSERT_TRUE(link.waitFor(1));
  EXPECT_TRUE(link.keyframe(0)) << "a fresh encoder starts with a keyframe";

  std::size_t sent = 1;
  auto next = [&](uint64_t ns, uint8_t level) {
    ASSERT_TRUE(eventually([&] { return !encoder.busy(); }));
    encoder.submit(frame(level), ns);
    link.let(1);
    ASSERT_TRUE(link.waitFor(++sent));
  };
  next(1 * second + second / 2, 40);
  EXPECT_FALSE(link.keyframe(1)) << "half a second later: no keyframe needed";
  encoder.requestKeyframe();
  next(1 * second + second * 6 / 10, 50);
  EXPECT_TRUE(link.keyframe(2)) << "asked for";
  next(1 * second + second * 7 / 10, 60);
  EXPECT_FALSE(link.keyframe(3));
  // A timestamp before the last keyframe forces nothing; more than a second after it does.
  next(second / 2, 70);
  EXPECT_FALSE(link.keyframe(4));
  next(2 * second + second * 6 / 10 + 1, 80);
  EXPECT_TRUE(link.keyframe(5)) << "over a second since the last keyframe";
  // A refused packet makes the next one a keyframe.
  link.accept = false;
  next(2 * second + second * 7 / 10, 90);
  link.accept = true;
  next(2 * second + second * 8 / 10, 100);
  EXPECT_TRUE(link.keyframe(7)) << "after a lost packet";

  encoder.invalidate();
  encoder.submit(frame(1), 9 * second);
  link.let(5);
  std::this_thread::sleep_for(100ms);
  std::lock_guard guard(link.lock);
  EXPECT_EQ(link.packets.size(), 8u) << "nothing after invalidate";
}

TEST(UsbVideoEncoder, AnnexBConversion) {
  struct Case {
    Bytes units;
    std::optional<Bytes> result;
  } cases[] = {
      {{}, Bytes{9}},
      {{0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x41}, Bytes{9, 0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}},
      {{0, 0, 0, 0}, std::nullopt},  // a zero-length unit
      {{0, 0, 0, 5, 1, 2}, std::nullopt},  // longer than what follows
      {{0, 0, 0, 1, 0x65, 0, 0}, std::nullopt},  // a cut length field
      {{0, 2, 0x65, 0x88}, std::nullopt},  // 2-byte lengths are not ours
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayUSBEncoder::annexB(c.units, {9}), c.result);
  // A keyframe packet: flag, parameter sets, then the units.
  X264Encoder::Encoded key{true, {0, 0, 0, 1, 0x65}};
  EXPECT_EQ(DisplayUSBEncoder::packet(key, {{0x67, 1}, {0x68, 2}}),
            (Bytes{1, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65}));
  X264Encoder::Encoded delta{false, {0, 0, 0, 1, 0x41}};
  EXPECT_EQ(DisplayUSBEncoder::packet(delta, {{0x67, 1}, {0x68, 2}}), (Bytes{0, 0, 0, 0, 1, 0x41}));
}

}  // namespace
}  // namespace ombrel::display
