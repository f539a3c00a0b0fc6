// Pictures for a page go out no faster than it draws them, the newest first.
#include "app/core/casting/picture_pacer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/eventually.hpp"

namespace ombrel_desktop::macos {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::eventually;

struct Seen {
  std::mutex lock;
  std::vector<Picture> pictures;
  std::vector<uint32_t> numbers() {
    std::lock_guard guard(lock);
    std::vector<uint32_t> out;
    for (const auto& p : pictures) out.push_back(p.number);
    return out;
  }
};

// A 4x2 picture whose luma holds `shade`, given with padded strides.
void offerShade(PicturePacer& pacer, uint8_t shade) {
  std::vector<uint8_t> y(8 * 2, shade), u(4 * 1, 100), v(4 * 1, 200);
  pacer.offer(4, 2, y.data(), 8, u.data(), 4, v.data(), 4);
}

TEST(PicturePacer, APageThatFallsBehindIsHandedTheNewestPictureNotABacklog) {
  Seen seen;
  PicturePacer pacer([&](const Picture& p) {
    std::lock_guard guard(seen.lock);
    seen.pictures.push_back(p);
  }, 2, 60s);
  // Two go out without waiting for the page ...
  offerShade(pacer, 1);
  ASSERT_TRUE(eventually([&] { return seen.numbers().size() == 1; }));
  offerShade(pacer, 2);
  ASSERT_TRUE(eventually([&] { return seen.numbers().size() == 2; }));
  // ... the rest wait for it, each newer one in the place of the one before.
  for (int i = 3; i <= 10; ++i) offerShade(pacer, uint8_t(i));
  EXPECT_EQ(seen.numbers(), (std::vector<uint32_t>{1, 2}));
  pacer.drawn(1);
  ASSERT_TRUE(eventually([&] { return seen.numbers().size() == 3; }));
  EXPECT_EQ(seen.numbers()[2], 10u);
  {
    std::lock_guard guard(seen.lock);
    // Packed planes of the picture's own size, whatever the strides were.
    const Picture& last = seen.pictures.back();
    EXPECT_EQ(last.planes.size(), 8u + 2u + 2u);
    EXPECT_EQ(std::vector<uint8_t>(last.y(), last.y() + 8), std::vector<uint8_t>(8, 10));
    EXPECT_EQ(std::vector<uint8_t>(last.u(), last.u() + 2), std::vector<uint8_t>(2, 100));
    EXPECT_EQ(std::vector<uint8_t>(last.v(), last.v() + 2), std::vector<uint8_t>(2, 200));
  }
  auto counts = pacer.counts();
  EXPECT_EQ(counts.offered, 10u);
  EXPECT_EQ(counts.handed, 3u);
  EXPECT_EQ(counts.dropped, 7u);

  // A word for a later picture answers for the earlier ones; one for a
  // picture never handed on changes nothing.
  pacer.drawn(99);
  offerShade(pacer, 11);
  pacer.drawn(10);
  ASSERT_TRUE(eventually([&] { return seen.numbers().size() == 4; }));
  EXPECT_EQ(seen.numbers()[3], 11u);
}

TEST(PicturePacer, APageThatSaysNothingGetsPicturesAgainAfterItsPatience) {
  Seen seen;
  PicturePacer pacer([&](const Picture& p) {
    std::lock_guard guard(seen.lock);
    seen.pictures.push_back(p);
  }, 1, 200ms);
  offerShade(pacer, 1);
  ASSERT_TRUE(eventually([&] { return seen.numbers().size() == 1; }));
  offerShade(pacer, 2);
  // No word from the page: the waiting picture still goes out in the end.
  ASSERT_TRUE(eventually([&] { return seen.numbers().size() == 2; }));
  EXPECT_EQ(seen.numbers()[1], 2u);
}

}  // namespace
}  // namespace ombrel_desktop::macos
