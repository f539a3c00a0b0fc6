#pragma once
// One libx264 encoder set up for live screen video: H.264 High profile, no
// frame reordering, zero-latency tuning (one frame in, one frame out), a
// keyframe at least every second and on request. Encoded frames come back as
// NAL units in length-prefixed form (4-byte big-endian lengths), and the
// sequence and picture parameter sets separately.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/display/video_frame.hpp"

struct x264_t;

namespace ombrel::display {

class X264Encoder {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    int fps = 60;
    int bitrate = 10'000'000;  // average, bit/s
    PixelFormat format = PixelFormat::i420;
    std::string preset = "veryfast";
    int threads = 0;  // 0: one per processor, at most six
  };
  struct Encoded {
    bool keyframe = false;
    std::vector<uint8_t> nals;  // every NAL unit, each after its 4-byte length
  };

  // Throws std::runtime_error when libx264 refuses the settings.
  explicit X264Encoder(const Settings& settings);
  ~X264Encoder();
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  // Encodes one frame of the configured size and format; false when the
  // encoder gave nothing back.
  bool encode(const VideoBuffer& frame, uint64_t ns, bool forceKeyframe, Encoded& out);
  // The sequence and picture parameter sets, in that order, without lengths or start codes.
  const std::vector<std::vector<uint8_t>>& parameterSets() const { return parameterSets_; }
  // Changes the average bit rate of a running encoder.
  void setBitrate(int bitsPerSecond);

 private:
  x264_t* encoder_ = nullptr;
  Settings settings_;
  int64_t frames_ = 0;
  std::vector<std::vector<uint8_t>> parameterSets_;
};

}  // namespace ombrel::display
