// The capture of one X window: its frames show the window at the stream
// size with the pointer over it, a still window is kept alive by the repeater, a resize brings frames
// of the new size, pausing stops delivery, and a destroyed window ends the
// capture once.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::windows {
namespace {

using ombrel::testing::eventually;
using ombrel::testing::XDisplay;
using testing::ColourWindows;
using namespace std::chrono_literals;

struct Received {
  std::mutex lock;
  int64_t frames = 0;
  int width = 0, height = 0;
  int luma = 0;  // the first pixel's
  int darkest = 255;  // around (10, 10)
  std::vector<display::DisplayError> ends;
};

TEST(WindowCapture, FramesFollowTheWindowItsSizeAndThePause) {
  XDisplay x(XDisplay::Options{800, 600, false});
  ColourWindows colours(x.name(), x.serverPid());
  uint32_t id = colours.open("white", 0xFFFFFF, 200, 100);
  ASSERT_TRUE(eventually([&] { return colours.viewable(id); }, 10s));
  EXPECT_THROW(WindowCapture::find(id + 1000, x.name()), display::DisplayError);
  EXPECT_EQ(1.0, WindowCapture::find(id, x.name()).scale);

  Received got;
  auto capture = WindowCapture::create(
      id, 30,
      [&](Frame frame, uint64_t) {
        std::lock_guard guard(got.lock);
        got.frames += 1;
        got.width = frame->width();
        got.height = frame->height();
        got.luma = frame->y()[0];
        got.darkest = 255;
        for (int y = 2; y < 18 && y < frame->height(); ++y)
          for (int x = 2; x < 18 && x < frame->width(); ++x)
            got.darkest = std::min<int>(got.darkest, frame->y()[y * frame->strideY() + x]);
      },
      [&](display::DisplayError error) {
        std::lock_guard guard(got.lock);
        got.ends.push_back(error);
      },
      x.name());
  capture->start(200, 100);
  auto seen = [&](int64_t frames, int width, int height) {
    std::lock_guard guard(got.lock);
    return got.frames >= frames && got.width == width && got.height == height;
  };
  // A still window: the first frame and then the repeater's copies.
  ASSERT_TRUE(eventually([&] { return seen(5, 200, 100); }, 30s));
  {
    std::lock_guard guard(got.lock);
    EXPECT_GT(got.luma, 200);  // white
    EXPECT_GT(got.darkest, 200);  // the pointer is elsewhere
  }
  // The pointer over the window is drawn into its frames.
  x.run({"xdotool", "mousemove", "50", "50"});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(got.lock);
    return got.darkest < 100;
  }, 30s));
  colours.resize(id, 300, 120);
  capture->resize(300, 120);
  EXPECT_TRUE(eventually([&] { return seen(1, 300, 120); }, 30s)) << got.width << "x" << got.height;

  capture->setPaused(true);
  std::this_thread::sleep_for(300ms);  // what was under way arrives
  int64_t paused;
  {
    std::lock_guard guard(got.lock);
    paused = got.frames;
  }
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard guard(got.lock);
    EXPECT_EQ(paused, got.frames);
  }
  capture->setPaused(false);
  EXPECT_TRUE(eventually([&] { return seen(paused + 1, 300, 120); }, 2s));

  colours.close(id);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(got.lock);
    return !got.ends.empty();
  }));
  capture->stop();
  std::lock_guard guard(got.lock);
  ASSERT_EQ(1u, got.ends.size());
  EXPECT_EQ("That window is no longer open on the computer.", got.ends[0].message());
}

}  // namespace
}  // namespace ombrel::windows
