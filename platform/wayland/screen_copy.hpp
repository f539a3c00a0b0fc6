#pragma once
// Single pictures of an output straight from a wlroots compositor, through
// its screencopy protocol (zwlr_screencopy_manager_v1): for what a screen
// cast through the desktop's portal cannot give, namely a picture of a
// screen on which nothing changes (the portal of wlroots desktops sends
// pictures only when something changed), and what buffers the compositor
// offers for copies of the screen (the portal's casts depend on them).
//
// Uses the connection it is given from that connection's thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/wayland_connection.hpp"

namespace ombrel::wayland {

struct OutputPicture {
  std::vector<uint8_t> pixels;  // `height` rows of `stride` bytes, top row first
  int width = 0, height = 0, stride = 0;
  bool bgr = true;  // bytes B, G, R, unused (else R, G, B, unused)
};

// What the compositor offers for one copy of an output.
struct CopyOffer {
  bool sharedMemory = false;
  bool gpu = false;  // DMA-BUF buffers (screencopy version 3 tells)
  bool told = false;  // the compositor's version says whether it offers GPU buffers
  int width = 0, height = 0;
};

class ScreenCopy {
 public:
  // Whether the compositor offers screencopy.
  static bool offered(const Connection& connection);
  // Throws Error when it is not offered.
  explicit ScreenCopy(Connection& connection);
  ~ScreenCopy();
  ScreenCopy(const ScreenCopy&) = delete;
  ScreenCopy& operator=(const ScreenCopy&) = delete;

  // The buffers a copy of `output` would go into; none when the compositor
  // said nothing within `timeout`.
  std::optional<CopyOffer> offer(wl_output* output, std::chrono::milliseconds timeout);
  // The output's picture now, with the pointer drawn in when `cursor`.
  // None when it failed (why in `why`) or took longer than `timeout`.
  std::optional<OutputPicture> capture(wl_output* output, bool cursor, std::chrono::milliseconds timeout,
                                       std::string* why = nullptr);

  struct Frame;

 private:
  bool serve(Frame& frame, std::chrono::steady_clock::time_point deadline, bool untilOffered);

  Connection& connection_;
  void* manager_ = nullptr;  // zwlr_screencopy_manager_v1
  void* shm_ = nullptr;      // wl_shm
  uint32_t version_ = 0;
};

}  // namespace ombrel::wayland
