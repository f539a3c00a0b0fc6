#pragma once
// The USB video route's encoder: H.264 from libx264, one packet per encoded
// frame. A packet is a flag byte (1 for a keyframe), then on keyframes the
// sequence and picture parameter sets, then the frame's NAL units, each after
// the start code 00 00 00 01. At most one frame is encoded at a time (on the
// encoder's own thread); frames arriving meanwhile are skipped. After any lost
// frame, on request, and when more than a second passed since the last
// keyframe sent, the next frame is a keyframe.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/display/video_frame.hpp"
#include "service/display/x264_encoder.hpp"

namespace ombrel::display {

class DisplayUSBEncoder {
 public:
  using Send = std::function<bool(std::vector<uint8_t> packet)>;

  // Throws DisplayError (failed) when no encoder can be set up.
  DisplayUSBEncoder(int width, int height, int fps, Send send, PixelFormat format = PixelFormat::i420);
  ~DisplayUSBEncoder();  // invalidates

  // The capture's frame handler: hands the frame to the encoder or skips it.
  void submit(std::shared_ptr<const VideoBuffer> frame, uint64_t ns);
  void requestKeyframe();
  // Whether a frame is in the encoder (submits are skipped meanwhile).
  bool busy();
  // Ends encoding; later submits do nothing.
  void invalidate();

  // The libx264 settings of an encoder of this size and rate.
  static X264Encoder::Settings encoderSettings(int width, int height, int fps, PixelFormat format = PixelFormat::i420);
  // The 4-byte start code before every NAL unit of a packet.
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  // `prefix` followed by the length-prefixed NAL units in Annex B form; none
  // when the units are malformed (a short length field, a zero length, a
  // length past the end).
  static std::optional<std::vector<uint8_t>> annexB(const std::vector<uint8_t>& units, std::vector<uint8_t> prefix);
  // The packet of one encoded frame.
  static std::optional<std::vector<uint8_t>> packet(const X264Encoder::Encoded& encoded,
                                                    const std::vector<std::vector<uint8_t>>& parameterSets);

 private:
  void run();
  void encodeOne(std::shared_ptr<const VideoBuffer> frame, uint64_t ns, bool forced);

  std::unique_ptr<X264Encoder> encoder_;  // owned by the encoder thread once running
  Send send_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool needsKeyframe_ = true;
  std::optional<uint64_t> lastKeyframeNs_;
  bool pending_ = false;
  bool invalid_ = false;
  std::shared_ptr<const VideoBuffer> next_;
  uint64_t nextNs_ = 0;
  bool nextForced_ = false;
  std::thread thread_;
};

}  // namespace ombrel::display
