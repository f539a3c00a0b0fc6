// Our H.265 and H.264 encoders as a sending track drives them: live settings
// (every frame comes out of the call that took it in, keyframes on request)
// and a rate that follows the bandwidth estimate both ways.
#include "platform/webrtc/sender_encoder.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/x265_plan.hpp"

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace ombrel::streaming {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  MovingFrames(int width, int height) : width_(width), height_(height) {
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
    frame.timestampNs = index * 1'000'000'000 / 30;
    return frame;
  }

 private:
  int width_, height_;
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

// Bytes of the frames encoded while `running` says go on.
template <class Running>
int64_t encodeWhile(SenderEncoder& encoder, const MovingFrames& frames, int64_t& index, Running running) {
  int64_t bytes = 0;
  while (running()) {
    EXPECT_TRUE(encoder.encode(frames.at(index++), false, [&](const SenderEncoder::Encoded& e) { bytes += e.size; }));
  }
  return bytes;
}

// (The H.265 encoder opens a new encoder for a new rate, so not more often
// than its plan says.)
TEST(SenderEncoder, RateFollowsTheTargetDownAndUp) {
  MovingFrames frames(640, 360);
  for (const auto& c : kCases) {
    SCOPED_TRACE(codecOf(c).text());
    std::string error;
    auto encoder = SenderEncoder::create({codecOf(c), 640, 360, 30, 6'000'000, 30'000'000}, error);
    ASSERT_TRUE(encoder) << error;
    auto opened = Clock::now();
    int64_t index = 0;
    auto frameCount = [&](int64_t n) { return [&index, until = index + n] { return index < until; }; };
    // libx264 takes a new rate at once; for libx265 wait out its plan's spacing.
    const bool spaced = encoder->implementation() == "x265";
    auto waitedSince = [spaced](Clock::time_point since, std::chrono::milliseconds wait) {
      return [since, wait, spaced] { return spaced && Clock::now() - since < wait; };
    };
    encodeWhile(*encoder, frames, index, frameCount(30));  // past the first keyframe and the rate's start
    int64_t high = encodeWhile(*encoder, frames, index, frameCount(30));
    encoder->setBitrate(1'500'000);
    encodeWhile(*encoder, frames, index, waitedSince(opened, X265Plan::kLowerRateAfter + 200ms));
    encodeWhile(*encoder, frames, index, frameCount(30));
    int64_t low = encodeWhile(*encoder, frames, index, frameCount(30));
    // A quarter of the rate: well under half of the bytes.
    EXPECT_LT(low * 2, high) << "at 6 Mbit/s " << high << " bytes, at 1.5 Mbit/s " << low;
    encoder->setBitrate(6'000'000);
    encodeWhile(*encoder, frames, index, waitedSince(Clock::now(), X265Plan::kHigherRateAfter + 200ms));
    encodeWhile(*encoder, frames, index, frameCount(30));
    int64_t again = encodeWhile(*encoder, frames, index, frameCount(30));
    EXPECT_GT(again, low * 2) << "at 1.5 Mbit/s " << low << " bytes, back at 6 Mbit/s " << again;
  }
}

}  // namespace
}  // namespace ombrel::streaming
