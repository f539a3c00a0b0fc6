// The test pattern's page (the same for the same seed and size, with the
// line heights of its size) and its delivery through the frame repeater:
// a still pattern is sent again ten times quickly and then once a second
// (a slow one no faster than its rate), a pause holds it back, and nothing
// comes after the stop.
#include <gtest/gtest.h>

#include "service/windows/window_pattern.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::windows {
namespace {

using ombrel::testing::eventually;
using namespace std::chrono_literals;

TEST(WindowPattern, ThePageDependsOnSizeAndSeedOnly) {
  auto a = PatternCanvas::draw(320, 200, 7), b = PatternCanvas::draw(320, 200, 7), c = PatternCanvas::draw(320, 200, 8);
  EXPECT_EQ(a.luma, b.luma);
  EXPECT_NE(a.luma, c.luma);
  EXPECT_EQ(static_cast<size_t>(320) * (200 + a.period), a.luma.size());
  auto [low, high] = std::minmax_element(a.luma.begin(), a.luma.end());
  EXPECT_GE(*low, 16);  // video range
  EXPECT_LE(*high, 235);
  EXPECT_GT(*high, 100);  // text was drawn
  struct Case {
    int height, lineHeight, period;
  };
  for (auto c : {Case{479, 12, 480}, Case{480, 12, 492}, Case{1080, 27, 1107}, Case{64, 12, 96}}) {
    auto canvas = PatternCanvas::draw(64, c.height, 1);
    EXPECT_EQ(c.lineHeight, canvas.lineHeight) << c.height;
    EXPECT_EQ(c.period, canvas.period) << c.height;
  }
  // The page repeats: the rows after a period are the first rows again.
  EXPECT_TRUE(std::equal(a.luma.begin(), a.luma.begin() + 320 * 200, a.luma.begin() + 320 * a.period));
}

struct Deliveries {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<Frame> frames;
  size_t count() {
    std::lock_guard guard(lock);
    return at.size();
  }
  // The pattern's frame callback: records each frame and when it came.
  auto sink() {
    return [this](Frame frame, uint64_t) {
      std::lock_guard guard(lock);
      at.push_back(std::chrono::steady_clock::now());
      frames.push_back(frame);
    };
  }
};

TEST(WindowPattern, StillFramesAreRepeatedPausedAndStopped) {
  Deliveries got;
  auto pattern = WindowPattern::create(128, 96, 30, false, 3, got.sink());
  pattern->start();
  ASSERT_TRUE(eventually([&] { return got.count() >= 12; }, 10s));
  {
    std::lock_guard guard(got.lock);
    // The first frame and ten quick repeats, then a slow one; always the same picture.
    EXPECT_GE(got.at[11] - got.at[10], 850ms);
    EXPECT_LT(got.at[10] - got.at[0], 5s) << "ten slow ones would take more than 8.5 s";
    for (auto& f : got.frames) EXPECT_EQ(got.frames[0].get(), f.get());
    EXPECT_EQ(128, got.frames[0]->width());
    EXPECT_EQ(128, got.frames[0]->u()[0]);  // grey: neutral chroma
  }
  pattern->setPaused(true);
  std::this_thread::sleep_for(100ms);
  size_t paused = got.count();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(paused, got.count());
  pattern->setPaused(false);
  EXPECT_TRUE(eventually([&] { return got.count() >= paused + 1; }));
  pattern->resize(64, 64);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(got.lock);
    return got.frames.back()->width() == 64;
  }));
  pattern->stop();
  size_t stopped = got.count();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(stopped, got.count());
}

// Below ten frames a second the repeats keep to the pattern's rate: a still
// page is sent again no sooner than a frame interval after the last time,
// and a moving one is sent at its rate, not filled up to ten a second.
TEST(WindowPattern, ASlowPatternIsRepeatedNoFasterThanItsRate) {
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "moving" : "still");
    Deliveries got;
    auto pattern = WindowPattern::create(128, 96, 30, moving, 3, got.sink());
    pattern->start();
    pattern->setFrameRate(5);
    ASSERT_TRUE(eventually([&] { return got.count() >= 2; }, 10s));
    auto from = got.count();
    std::this_thread::sleep_for(2s);
    pattern->stop();
    std::lock_guard guard(got.lock);
    size_t sent = got.at.size() - from;
    EXPECT_LE(sent, 11u) << "in 2 s at 5 frames a second";
    EXPECT_GE(sent, moving ? 8u : 5u) << "in 2 s at 5 frames a second";
    if (!moving) {
      for (size_t i = from; i < got.at.size(); ++i) EXPECT_GE(got.at[i] - got.at[i - 1], 190ms) << i;
    }
  }
}

TEST(WindowPattern, AMovingPatternScrollsAtItsRate) {
  Deliveries got;
  auto pattern = WindowPattern::create(160, 120, 30, true, 5, got.sink());
  pattern->start();
  ASSERT_TRUE(eventually([&] { return got.count() >= 10; }, 30s));
  pattern->stop();
  std::lock_guard guard(got.lock);
  // Each new frame is the page four rows further up (a late one may be repeated in between).
  std::vector<Frame> distinct;
  for (auto& f : got.frames)
    if (distinct.empty() || distinct.back().get() != f.get()) distinct.push_back(f);
  ASSERT_GE(distinct.size(), 3u);
  auto canvas = PatternCanvas::draw(160, 120, 5);
  for (int i = 0; i < 3; ++i) {
    const uint8_t* expected = canvas.luma.data() + static_cast<size_t>(i * 4 % canvas.period) * 160;
    EXPECT_TRUE(std::equal(expected, expected + 160 * 120, distinct[i]->y())) << i;
  }
}

TEST(WindowPattern, FramesKeepTheirBeatWhateverHandingThemOnTakes) {
  // 10 frames a second, each taking 50 ms to hand on: the next frame is still
  // due 100 ms after the last one was, not 100 ms after its handing on ended
  // (which would make 150 ms or more a frame). The bound between the two
  // leaves room for a loaded machine's late wake-ups: a handing on that
  // overruns by less than 50 ms still keeps the beat.
  Deliveries got;
  auto pattern = WindowPattern::create(160, 120, 10, true, 5, [&](Frame frame, uint64_t) {
    {
      std::lock_guard guard(got.lock);
      if (!got.frames.empty() && got.frames.back().get() == frame.get()) return;  // a repeat
      got.at.push_back(std::chrono::steady_clock::now());
      got.frames.push_back(frame);
    }
    std::this_thread::sleep_for(50ms);
  });
  pattern->start();
  ASSERT_TRUE(eventually([&] { return got.count() >= 31; }, 30s));
  pattern->stop();
  std::lock_guard guard(got.lock);
  double seconds = std::chrono::duration<double>(got.at[30] - got.at[0]).count();
  EXPECT_LT(seconds / 30, 0.13) << "frames came at " << 30 / seconds << " a second";
}

}  // namespace
}  // namespace ombrel::windows
