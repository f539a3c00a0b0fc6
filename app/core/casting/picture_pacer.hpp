#pragma once
// Decoded pictures handed to a page no faster than the page draws them. The
// decoder's thread leaves a copy of each picture here; a thread of the pacer
// hands the newest one on (encoding it is the handler's work) while fewer
// than `window` handed-on pictures wait for the page's word that it drew
// them. A picture still waiting when a newer one comes is dropped, so a page
// that falls behind sees the newest picture next, never a backlog; a page
// that says nothing for `patience` gets pictures again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ombrel_desktop::macos {

// One 4:2:0 picture in memory of its own (planes packed, strides = widths).
struct Picture {
  uint32_t number = 0;  // 1, 2, 3, ... in decoding order
  int width = 0, height = 0;
  std::vector<uint8_t> planes;  // Y, then U, then V
  const uint8_t* y() const { return planes.data(); }
  const uint8_t* u() const { return planes.data() + size_t(width) * height; }
  const uint8_t* v() const { return u() + size_t((width + 1) / 2) * ((height + 1) / 2); }
};

class PicturePacer {
 public:
  using Handler = std::function<void(const Picture&)>;
  // `handler` runs on the pacer's thread, one picture at a time.
  explicit PicturePacer(Handler handler, size_t window = 2,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(500));
  ~PicturePacer();  // waits for a picture being handed on
  PicturePacer(const PicturePacer&) = delete;
  PicturePacer& operator=(const PicturePacer&) = delete;

  // Copies a decoded picture (any thread); it replaces one still waiting.
  void offer(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
             int strideV);
  // The page drew picture `number` (or gave it up): room for the next.
  void drawn(uint32_t number);

  struct Counts {
    uint32_t offered = 0, handed = 0, dropped = 0;
  };
  Counts counts() const;

 private:
  void run();

  Handler handler_;
  const size_t window_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Picture> waiting_;
  std::vector<Picture> spare_;  // buffers to reuse
  std::vector<uint32_t> out_;   // handed on, not yet drawn
  std::chrono::steady_clock::time_point lastWord_{};
  Counts counts_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ombrel_desktop::macos
