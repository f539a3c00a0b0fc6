#pragma once
// Moving content on an X screen for the display benchmarks: a painter thread on
// its own X connection draws 300 coloured rectangles all over the screen 60
// times a second and, in the top 16 rows, the wall-clock time of each picture
// in milliseconds as 44 blocks of 16x16 pixels (white for a one bit, black for
// a zero, lowest bit on the left), so a receiver can read back when the
// picture it shows was drawn. The thread is named "bench.painter", so that a
// benchmark can leave its processor time out of its own.
#include <pthread.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "platform/x11/x11_connection.hpp"

namespace ombrel::bench {

class MovingScreen {
 public:
  static constexpr int kBlock = 16, kBits = 44;
  static constexpr const char* kThreadName = "bench.painter";

  MovingScreen(const std::string& display, int width, int height)
      : thread_([this, display, width, height] { paint(display, width, height); }) {}
  ~MovingScreen() {
    painting_ = false;
    thread_.join();
  }
  MovingScreen(const MovingScreen&) = delete;
  MovingScreen& operator=(const MovingScreen&) = delete;

  static double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The time painted into a picture, read back from its luma plane at full
  // size (a block is a one when its centre is bright).
  static double paintedMs(const uint8_t* luma, int stride) {
    uint64_t stamp = 0;
    for (int bit = kBits - 1; bit >= 0; --bit)
      stamp = stamp * 2 + (luma[(kBlock / 2) * stride + bit * kBlock + kBlock / 2] > 128 ? 1 : 0);
    return static_cast<double>(stamp);
  }

 private:
  void paint(const std::string& display, int width, int height) {
    ::pthread_setname_np(::pthread_self(), kThreadName);
    x11::Connection x(display);
    auto* c = x.get();
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, x.root(), 0, nullptr);
    std::mt19937 random(7);
    const int top = 2 * kBlock;  // the clock's rows and a margin stay clear of the rectangles
    auto next = std::chrono::steady_clock::now();
    while (painting_) {
      for (int i = 0; i < 300; ++i) {
        uint32_t colour = random();
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        int w = 20 + static_cast<int>(random() % 200), h = 20 + static_cast<int>(random() % 120);
        xcb_rectangle_t r{static_cast<int16_t>(random() % static_cast<uint32_t>(width)),
                          static_cast<int16_t>(top + random() % static_cast<uint32_t>(height - top)),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
        if (r.y + r.height > height) r.height = static_cast<uint16_t>(height - r.y);
        xcb_poly_fill_rectangle(c, x.root(), gc, 1, &r);
      }
      auto stamp = static_cast<uint64_t>(wallMs());
      for (uint32_t colour : {0xFFFFFFu, 0x000000u}) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t blocks[kBits];
        int n = 0;
        for (int bit = 0; bit < kBits; ++bit) {
          bool one = (stamp >> bit) & 1;
          if (one == (colour != 0)) blocks[n++] = {static_cast<int16_t>(bit * kBlock), 0, kBlock, kBlock};
        }
        if (n) xcb_poly_fill_rectangle(c, x.root(), gc, static_cast<uint32_t>(n), blocks);
      }
      x.sync();
      next += std::chrono::nanoseconds(1'000'000'000 / 60);
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // behind: no bursts to catch up
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> painting_{true};
  std::thread thread_;
};

}  // namespace ombrel::bench
