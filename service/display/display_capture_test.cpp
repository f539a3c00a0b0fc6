// The display capture under a private X server with openbox and xterm.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "service/display/display_capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::XDisplay;

struct Delivery {
  std::shared_ptr<const VideoBuffer> buffer;
  uint64_t ns;
  uint64_t at;
};

// Collects what a capture hands on.
struct Frames {
  std::mutex lock;
  std::vector<Delivery> list;
  FrameHandler handler() {
    return [this](std::shared_ptr<const VideoBuffer> buffer, uint64_t ns) {
      std::lock_guard guard(lock);
      list.push_back({std::move(buffer), ns, monotonicNs()});
    };
  }
  std::vector<Delivery> copy() {
    std::lock_guard guard(lock);
    return list;
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return list.size();
  }
  std::shared_ptr<const VideoBuffer> latest() {
    std::lock_guard guard(lock);
    return list.empty() ? nullptr : list.back().buffer;
  }
};

// Mean luma of a rectangle of the frame, in frame pixels.
double luma(const VideoBuffer& b, int x, int y, int w, int h) {
  double sum = 0;
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) sum += b.y()[row * b.strideY() + col];
  return sum / (w * h);
}

// The geometry of a window in root coordinates, from xwininfo.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};
Box windowBox(XDisplay& x, unsigned long id) {
  std::string out = x.run({"xwininfo", "-id", std::to_string(id)});
  auto number = [&](const std::string& label) {
    auto at = out.find(label);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + label.size()));
  };
  return {number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"), number("Height:")};
}

class DisplayCaptureTest : public ::testing::Test {
 protected:
  XDisplay x{XDisplay::Options{1024, 768, true}};
  Frames frames;
  std::mutex stopLock;
  std::vector<DisplayError> stops;
  std::shared_ptr<DisplayCapture> capture = DisplayCapture::create(
      [this](DisplayError e) {
        std::lock_guard guard(stopLock);
        stops.push_back(e);
      },
      frames.handler(), DisplayCapture::Settings{x.name(), PixelFormat::i420});
  void TearDown() override { capture->stop(); }
};

TEST_F(DisplayCaptureTest, FramesComeAtTheClampedSizeAndShowWhatXtermDrew) {
  auto id = x.xterm("white", "sleep 600", {"-bg", "white", "-geometry", "40x10+100+100"});
  auto info = capture->start(DisplayOptions(nlohmann::json{{"max_width", 100}}));  // clamped to 640
  EXPECT_EQ(info.pixelWidth, 1024);
  EXPECT_EQ(info.pixelHeight, 768);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  ASSERT_TRUE(eventually([&] { return frames.size() > 0; }));
  Box box = windowBox(x, id);
  ASSERT_GT(box.w, 20);
  const double scale = 640.0 / 1024.0;
  auto inside = [&](const VideoBuffer& b) {
    return luma(b, int((box.x + box.w / 4) * scale), int((box.y + box.h / 4) * scale), int(box.w / 2 * scale),
                int(box.h / 2 * scale));
  };
  auto frame = frames.latest();
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->height(), 480);
  EXPECT_GT(inside(*frame), 200) << "the white xterm is in the picture";
  EXPECT_LT(luma(*frame, 600, 440, 30, 30), 100) << "the bare root window is dark";

  // A change on the screen brings a fresh frame showing it.
  x.run({"xdotool", "windowmove", std::to_string(id), "500", "400"});
  ASSERT_TRUE(eventually([&] {
    auto latest = frames.latest();
    return latest && luma(*latest, int(550 * scale), int(450 * scale), 10, 10) > 200;
  }));
}

TEST_F(DisplayCaptureTest, AnIdleScreenIsRepeatedFastForASecondThenEverySecond) {
  capture->start(DisplayOptions(nlohmann::json::object()));
  // Wait for a long enough quiet stretch: ten fast repeats and two slow ones.
  std::vector<Delivery> seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = frames.copy();
        if (seen.size() < 13) return false;
        auto last = seen.back().buffer;
        std::size_t same = 0;
        for (auto it = seen.rbegin(); it != seen.rend() && it->buffer == last; ++it) ++same;
        return same >= 13;
      },
      10s));
  // Timestamps never go back, fresh or repeated.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].ns, seen[i - 1].ns);
  // Find the fresh frame that the quiet stretch repeats.
  std::size_t fresh = seen.size() - 1;
  while (fresh > 0 && seen[fresh - 1].buffer == seen.back().buffer) --fresh;
  ASSERT_GE(seen.size() - fresh, 13u);
  for (std::size_t i = fresh + 1; i <= fresh + 10; ++i) {
    uint64_t gap = seen[i].ns - seen[i - 1].ns;
    EXPECT_GE(gap, 95'000'000u) << "repeat " << i - fresh;
    EXPECT_LT(gap, 400'000'000u) << "repeat " << i - fresh;
  }
  for (std::size_t i = fresh + 11; i <= fresh + 12; ++i) {
    uint64_t gap = seen[i].ns - seen[i - 1].ns;
    EXPECT_GE(gap, 1'000'000'000u) << "repeat " << i - fresh;
    EXPECT_LT(gap, 1'600'000'000u) << "repeat " << i - fresh;
  }
  // A fresh frame starts the fast phase again.
  std::size_t before = frames.size();
  x.xterm("again", "sleep 600", {"-geometry", "20x5+10+10"});
  ASSERT_TRUE(eventually([&] {
    auto now = frames.copy();
    return now.size() > before + 2 && now.back().buffer != seen.back().buffer &&
           now[now.size() - 1].buffer == now[now.size() - 2].buffer;
  }));
}

TEST_F(DisplayCaptureTest, NoFrameBeforeTheFirstAndNothingAfterStop) {
  capture->start(DisplayOptions(nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return frames.size() > 0; }));
  capture->stop();
  capture->stop();
  std::size_t after = frames.size();
  std::this_thread::sleep_for(300ms);  // would hold repeats, were the capture still running
  EXPECT_EQ(frames.size(), after);
  EXPECT_TRUE(stops.empty()) << "a stop by the owner is no failure";
}

TEST_F(DisplayCaptureTest, StartingTwiceIsRefused) {
  capture->start(DisplayOptions(nlohmann::json::object()));
  EXPECT_THROW(capture->start(DisplayOptions(nlohmann::json::object())), std::logic_error);
}

TEST(DisplayCaptureFailures, NoDisplayIsReported) {
  auto capture = DisplayCapture::create([](DisplayError) {}, {}, DisplayCapture::Settings{":9999", PixelFormat::i420});
  try {
    capture->start(DisplayOptions());
    FAIL() << "started without a display";
  } catch (const DisplayError& e) {
    EXPECT_EQ(e.code(), "no_display");
  }
}

TEST(DisplayCaptureFailures, AServerThatGoesAwayEndsTheCaptureAfterRetries) {
  auto x = std::make_unique<XDisplay>(XDisplay::Options{320, 240, false});
  std::mutex lock;
  std::vector<DisplayError> stops;
  Frames frames;
  auto capture = DisplayCapture::create(
      [&](DisplayError e) {
        std::lock_guard guard(lock);
        stops.push_back(e);
      },
      frames.handler(), DisplayCapture::Settings{x->name(), PixelFormat::nv12});
  auto info = capture->start(DisplayOptions());
  EXPECT_EQ(info.width, 320);
  ASSERT_TRUE(eventually([&] { return frames.size() > 0; }));
  EXPECT_EQ(frames.latest()->format(), PixelFormat::nv12);
  // The server ends. Its display number stays taken (its abstract socket
  // name, bound here and never listened on) so that another test's server,
  // started meanwhile, cannot take the number and answer the capture's
  // reconnections.
  std::string socketName = "/tmp/.X11-unix/X" + x->name().substr(x->name().find(':') + 1);
  x.reset();
  int hold = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
  (void)::bind(hold, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size()));
  struct Release {
    int fd;
    ~Release() { ::close(fd); }
  } release{hold};
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard guard(lock);
        return !stops.empty();
      },
      10s));
  std::lock_guard guard(lock);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].code(), "no_display") << stops[0].what();
  // The last frame is still repeated to the receiver while the stream is away.
  EXPECT_GT(frames.size(), 1u);
}

// The desktop app's cast window is painted out; a look-alike of another
// program, with the same title, stays in.
TEST_F(DisplayCaptureTest, OnlyTheDesktopAppsCastWindowIsKeptOut) {
  testing::TempDir dir;
  auto app = std::filesystem::path(dir.path()) / "ombrel-desktop";
  std::filesystem::copy_file(XDisplay::which("xterm"), app);
  x.launch({app.string(), "-title", "Ombrel Ghost Cast", "-bg", "white", "-geometry", "30x8+50+50", "-e", "sleep",
            "600"});
  auto cast = x.waitForWindow("Ombrel Ghost Cast");
  ASSERT_TRUE(cast);
  capture->start(DisplayOptions(nlohmann::json{{"max_width", 1024}}));
  Box box = windowBox(x, *cast);
  auto castArea = [&] {
    auto f = frames.latest();
    return f ? luma(*f, box.x + box.w / 4, box.y + box.h / 4, box.w / 2, box.h / 2) : -1;
  };
  ASSERT_TRUE(eventually([&] { return frames.size() > 0; }));
  EXPECT_LT(castArea(), 50) << "the cast window is out from the first frame";

  // Another program's window with the same title stays in.
  auto& other_program = x.launch({"xterm", "-title", "Ombrel Ghost Cast", "-bg", "white", "-geometry", "30x8+600+400",
                                  "-e", "sleep", "600"});
  unsigned long lookalike = 0;
  ASSERT_TRUE(eventually([&] {
    std::string out = x.run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(other_program.pid())});
    if (out.empty()) return false;
    lookalike = std::stoul(out);
    return true;
  }, 15s));
  Box other = windowBox(x, lookalike);
  ASSERT_TRUE(eventually([&] {
    auto f = frames.latest();
    return f && luma(*f, other.x + other.w / 4, other.y + other.h / 4, other.w / 2, other.h / 2) > 200;
  }));
  EXPECT_LT(castArea(), 50);

  // Renamed, the app's window is in the picture again after the next check.
  x.run({"xdotool", "set_window", "--name", "Ombrel cast viewer", std::to_string(*cast)});
  ASSERT_TRUE(eventually([&] { return castArea() > 200; }));
}

}  // namespace
}  // namespace ombrel::display
