// Our H.265 and H.264 encoders as a sending track drives them: live settings
// (every frame comes out of the call that took it in, keyframes on request)
// and a rate that follows the bandwidth estimate both ways, and the frame rate
// when a sender's maximum is raised after the start; H.265's first keyframe
// of a slow stream no larger than of a usual one.
#include "platform/webrtc/sender_encoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace ombrel::streaming {
namespace {

struct Case {
  const char* name;
  const char* profileLevelId;  // empty: none
  const char* implementation;
};
const Case kCases[] = {{"H265", "", "x265"}, {"H264", "42e01f", "x264"}, {"H264", "640c1f", "x264"}};

Codec codecOf(const Case& c) {
  Codec codec;
  codec.name = c.name;
  if (*c.profileLevelId) codec.parameters = {{"profile-level-id", c.profileLevelId}, {"packetization-mode", "1"}};
  return codec;
}

// Frames of a screen where a hundred rectangles move every frame: more than
// either rate below can carry, so the rate decides every frame's size.
class MovingFrames {
 public:
  MovingFrames(int width, int height, int fps = 30) : width_(width), height_(height), fps_(fps) {
    std::mt19937 random(7);
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2, 128);
    for (auto& frame : frames_) {
      for (int i = 0; i < 100; ++i) {
        int x = static_cast<int>(random() % width), y = static_cast<int>(random() % height);
        int w = std::min(width - x, 8 + static_cast<int>(random() % 80));
        int h = std::min(height - y, 8 + static_cast<int>(random() % 60));
        uint8_t luma = static_cast<uint8_t>(random());
        for (int row = y; row < y + h; ++row) std::memset(&picture[static_cast<size_t>(row) * width + x], luma, w);
      }
      frame = picture;
    }
  }
  I420Frame at(int64_t index) const {
    const auto& f = frames_[static_cast<size_t>(index) % std::size(frames_)];
    I420Frame frame;
    frame.width = width_;
    frame.height = height_;
    frame.y = f.data();
    frame.u = f.data() + static_cast<size_t>(width_) * height_;
    frame.v = frame.u + static_cast<size_t>(width_ / 2) * (height_ / 2);
    frame.strideY = width_;
    frame.strideU = frame.strideV = width_ / 2;
    frame.timestampNs = index * 1'000'000'000 / fps_;
    return frame;
  }

 private:
  int width_, height_, fps_;
  std::vector<uint8_t> frames_[12];
};

TEST(SenderEncoder, EveryFrameLeavesTheCallThatTookItAndKeyframesComeOnRequest) {
  MovingFrames frames(640, 360);
  for (const auto& c : kCases) {
    SCOPED_TRACE(codecOf(c).text());
    std::string error;
    auto encoder = SenderEncoder::create({codecOf(c), 640, 360, 30, 2'000'000, 30'000'000}, error);
    ASSERT_TRUE(encoder) << error;
    EXPECT_EQ(encoder->implementation(), c.implementation);
    std::vector<bool> keyframes;
    for (int i = 0; i < 20; ++i) {
      int outputs = 0;
      ASSERT_TRUE(encoder->encode(frames.at(i), i == 12, [&](const SenderEncoder::Encoded& e) {
        ++outputs;
        EXPECT_GT(e.size, 0u);
        keyframes.push_back(e.keyframe);
      }));
      ASSERT_EQ(outputs, 1) << "frame " << i << " did not come out of its own call";
    }
    for (size_t i = 0; i < keyframes.size(); ++i) EXPECT_EQ(keyframes[i], i == 0 || i == 12) << "frame " << i;
  }
}

// Bytes of `n` frames from `index` on, and how many of them were keyframes.
struct Coded {
  int64_t bytes = 0;
  int keyframes = 0;
};
Coded encodeFrames(SenderEncoder& encoder, const MovingFrames& frames, int64_t& index, int n) {
  Coded coded;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(encoder.encode(frames.at(index++), false, [&](const SenderEncoder::Encoded& e) {
      coded.bytes += e.size;
      coded.keyframes += e.keyframe ? 1 : 0;
    }));
  }
  return coded;
}

// A new target holds within a few frames, with no keyframe of its own.
TEST(SenderEncoder, RateFollowsTheTargetDownAndUpWithoutKeyframes) {
  MovingFrames frames(640, 360);
  for (const auto& c : kCases) {
    SCOPED_TRACE(codecOf(c).text());
    std::string error;
    auto encoder = SenderEncoder::create({codecOf(c), 640, 360, 30, 6'000'000, 30'000'000}, error);
    ASSERT_TRUE(encoder) << error;
    int64_t index = 0;
    encodeFrames(*encoder, frames, index, 30);  // past the first keyframe and the rate's start
    auto high = encodeFrames(*encoder, frames, index, 30);
    encoder->setBitrate(1'500'000);
    auto lower = encodeFrames(*encoder, frames, index, 15);
    auto low = encodeFrames(*encoder, frames, index, 30);
    // A quarter of the rate: well under half of the bytes.
    EXPECT_LT(low.bytes * 2, high.bytes) << "at 6 Mbit/s " << high.bytes << " bytes, at 1.5 Mbit/s " << low.bytes;
    encoder->setBitrate(6'000'000);
    auto higher = encodeFrames(*encoder, frames, index, 15);
    auto again = encodeFrames(*encoder, frames, index, 30);
    EXPECT_GT(again.bytes, low.bytes * 2) << "at 1.5 Mbit/s " << low.bytes << " bytes, back at 6 Mbit/s " << again.bytes;
    EXPECT_EQ(high.keyframes + lower.keyframes + low.keyframes + higher.keyframes + again.keyframes, 0);
  }
}

// An encoder set up for an unfocused window's 10 frames a second whose
// window is then focused: frames come at 30 a second, and the library says so
// with the same target. Each frame's share of the target follows: the stream
// keeps its rate, as one set up at 30 does, instead of three times it.
TEST(SenderEncoder, AFrameRateRaisedAfterTheStartKeepsTheTarget) {
  MovingFrames frames(640, 360, 30);
  constexpr int64_t kTarget = 1'500'000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(codecOf(c).text());
    std::string error;
    auto raised = SenderEncoder::create({codecOf(c), 640, 360, 10, kTarget, 30'000'000}, error);
    ASSERT_TRUE(raised) << error;
    raised->setFrameRate(30);
    auto fromTheStart = SenderEncoder::create({codecOf(c), 640, 360, 30, kTarget, 30'000'000}, error);
    ASSERT_TRUE(fromTheStart) << error;
    int64_t a = 0, b = 0;
    encodeFrames(*raised, frames, a, 30);  // past the first keyframe and the rate's start
    encodeFrames(*fromTheStart, frames, b, 30);
    double raisedBits = encodeFrames(*raised, frames, a, 60).bytes * 8.0 / 2;
    double startBits = encodeFrames(*fromTheStart, frames, b, 60).bytes * 8.0 / 2;
    EXPECT_LT(raisedBits, kTarget * 1.5) << raisedBits << " bit/s against " << startBits << " set up at 30";
    EXPECT_LT(raisedBits, startBits * 1.5) << raisedBits << " bit/s against " << startBits << " set up at 30";
  }
}

// An H.265 stream of a few frames a second starts with a keyframe no larger
// than at thirty: the first picture waits for its keyframe to arrive, and a
// frame's share of the target is larger the fewer frames there are. (libx264
// bounds every frame by its buffer, a time of the target, already.)
TEST(SenderEncoder, TheFirstH265KeyframeAtAFewFramesASecondIsNoLargerThanAtThirty) {
  MovingFrames frames(1280, 800);
  for (const auto& c : kCases) {
    if (std::string(c.implementation) != "x265") continue;
    SCOPED_TRACE(codecOf(c).text());
    auto keyframeBytes = [&](int fps) -> size_t {
      std::string error;
      auto encoder = SenderEncoder::create({codecOf(c), 1280, 800, fps, 2'000'000, 30'000'000}, error);
      EXPECT_TRUE(encoder) << error;
      if (!encoder) return 0;
      size_t bytes = 0;
      encoder->encode(frames.at(0), true, [&](const SenderEncoder::Encoded& e) { bytes = e.size; });
      return bytes;
    };
    size_t slow = keyframeBytes(5), usual = keyframeBytes(30);
    EXPECT_GT(slow, 0u);
    EXPECT_LE(slow, usual * 5 / 4) << slow << " bytes at 5 frames a second, " << usual << " at 30";
  }
}

}  // namespace
}  // namespace ombrel::streaming
