#pragma once
// The receiving end of one PipeWire video stream (a screen cast's node):
// negotiates packed 32-bit RGB pixels (BGRx, BGRA, RGBx or RGBA) in shared
// memory, and keeps the newest picture until it is taken.
//
// It runs on no thread of its own: whoever holds it polls `fd()` and calls
// `dispatch()`, and every callback of PipeWire runs inside that call. One
// thread at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::portal {

enum class PixelLayout {
  bgrx,  // bytes B, G, R, unused (little-endian 0xXXRRGGBB words)
  bgra,
  rgbx,  // bytes R, G, B, unused
  rgba,
};

struct Picture {
  const uint8_t* pixels = nullptr;
  int stride = 0;  // bytes per row
  int width = 0, height = 0;
  PixelLayout layout = PixelLayout::bgrx;
};

class PipeWireStream {
 public:
  // Connects to the PipeWire server on `remote` (taken over, closed at the
  // end) and asks for the video of `node`, at most `fps` pictures a second.
  // Throws std::runtime_error when PipeWire refuses at once.
  PipeWireStream(int remote, uint32_t node, int fps, const std::string& name);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // For poll: readable when PipeWire has something for dispatch().
  int fd() const;
  // Runs PipeWire's pending work without waiting.
  void dispatch();
  // Dispatches until the picture size is known, the stream failed, the
  // deadline passed or `abandon` says so (asked ten times a second); whether
  // the size is known.
  bool waitForFormat(std::chrono::milliseconds timeout, const std::function<bool()>& abandon = {});

  // The negotiated picture size (0 x 0 before).
  int width() const;
  int height() const;
  // Why the stream ended (the server went away, the node is gone, an
  // error), once it did.
  std::optional<std::string> failed() const;
  // Whether a picture came since the last take.
  bool fresh() const;
  // Hands the newest picture to `use` while its buffer is held; false when
  // there was none since the last take.
  bool take(const std::function<void(const Picture&)>& use);

  struct Parts;

 private:
  void close();
  std::unique_ptr<Parts> parts_;
};

}  // namespace ombrel::portal
