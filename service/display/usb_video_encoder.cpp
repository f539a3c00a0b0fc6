#include "service/display/usb_video_encoder.hpp"

#include "common/thread_name.hpp"
#include "service/display/display_error.hpp"

namespace ombrel::display {

X264Encoder::Settings DisplayUSBEncoder::encoderSettings(int width, int height, int fps, PixelFormat format) {
  X264Encoder::Settings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.bitrate = 10'000'000;
  settings.preset = "ultrafast";  // latency first: about half the encode time of veryfast
  settings.format = format;
  return settings;
}

DisplayUSBEncoder::DisplayUSBEncoder(int width, int height, int fps, Send send, PixelFormat format)
    : send_(std::move(send)) {
  try {
    encoder_ = std::make_unique<X264Encoder>(encoderSettings(width, height, fps, format));
  } catch (const std::exception&) {
    throw DisplayError::failed("The computer could not configure its USB video encoder.");
  }
  thread_ = std::thread([this] { run(); });
}

DisplayUSBEncoder::~DisplayUSBEncoder() {
  invalidate();
  if (thread_.joinable()) thread_.join();
}

void DisplayUSBEncoder::invalidate() {
  std::lock_guard guard(lock_);
  invalid_ = true;
  next_.reset();
  wake_.notify_all();
}

void DisplayUSBEncoder::requestKeyframe() {
  std::lock_guard guard(lock_);
  needsKeyframe_ = true;
}

bool DisplayUSBEncoder::busy() {
  std::lock_guard guard(lock_);
  return pending_;
}

void DisplayUSBEncoder::submit(std::shared_ptr<const VideoBuffer> frame, uint64_t ns) {
  std::lock_guard guard(lock_);
  if (invalid_ || pending_) return;  // one frame in the encoder; later ones are skipped
  pending_ = true;
  bool forced = needsKeyframe_ || !lastKeyframeNs_ || (ns >= *lastKeyframeNs_ && ns - *lastKeyframeNs_ > 999'999'999);
  needsKeyframe_ = false;
  next_ = std::move(frame);
  nextNs_ = ns;
  nextForced_ = forced;
  wake_.notify_all();
}

void DisplayUSBEncoder::run() {
  setThreadName("ombrel.display.usb");
  for (;;) {
    std::shared_ptr<const VideoBuffer> frame;
    uint64_t ns;
    bool forced;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return invalid_ || next_; });
      if (invalid_) break;
      frame = std::move(next_);
      ns = nextNs_;
      forced = nextForced_;
    }
    encodeOne(std::move(frame), ns, forced);
  }
  encoder_.reset();
}

void DisplayUSBEncoder::encodeOne(std::shared_ptr<const VideoBuffer> frame, uint64_t ns, bool forced) {
  X264Encoder::Encoded encoded;
  bool sent = false;
  std::optional<std::vector<uint8_t>> made;
  if (encoder_->encode(*frame, ns, forced, encoded)) made = packet(encoded, encoder_->parameterSets());
  bool keyframe = made && !made->empty() && (*made)[0] == 1;
  if (made) sent = send_(std::move(*made));
  std::lock_guard guard(lock_);
  pending_ = false;
  if (!sent) needsKeyframe_ = true;
  if (sent && keyframe) lastKeyframeNs_ = ns;
}

std::optional<std::vector<uint8_t>> DisplayUSBEncoder::annexB(const std::vector<uint8_t>& units,
                                                              std::vector<uint8_t> prefix) {
  std::size_t at = 0;
  prefix.reserve(prefix.size() + units.size() + 16);
  while (at < units.size()) {
    if (units.size() - at < 4) return std::nullopt;
    uint32_t length = (uint32_t(units[at]) << 24) | (uint32_t(units[at + 1]) << 16) | (uint32_t(units[at + 2]) << 8) |
                      uint32_t(units[at + 3]);
    at += 4;
    if (length == 0 || length > units.size() - at) return std::nullopt;
    prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
    prefix.insert(prefix.end(), units.begin() + static_cast<std::ptrdiff_t>(at),
                  units.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return prefix;
}

std::optional<std::vector<uint8_t>> DisplayUSBEncoder::packet(const X264Encoder::Encoded& encoded,
                                                              const std::vector<std::vector<uint8_t>>& parameterSets) {
  std::vector<uint8_t> prefix{static_cast<uint8_t>(encoded.keyframe ? 1 : 0)};
  if (encoded.keyframe) {
    if (parameterSets.size() < 2) return std::nullopt;
    for (const auto& set : parameterSets) {
      prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
      prefix.insert(prefix.end(), set.begin(), set.end());
    }
  }
  return annexB(encoded.nals, std::move(prefix));
}

}  // namespace ombrel::display
