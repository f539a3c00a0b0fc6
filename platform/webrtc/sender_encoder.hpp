#pragma once
// The video encoder that a sending track of this layer uses for a codec,
// driven directly: frames in, encoded frames out, as the library's encoder
// thread drives it (the same factory, settings and processor count). For
// benchmarks and tests of the encoders themselves; nothing of the library
// shows here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrel::streaming {

class SenderEncoder {
 public:
  struct Settings {
    Codec codec;  // "H265", or "H264" with its "profile-level-id"
    int width = 0, height = 0;
    int fps = 60;
    int64_t bitrate = 12'000'000;  // bit/s, the target the library would set
    int64_t maxBitrate = 30'000'000;
  };
  // One encoded frame; the bytes (Annex B) are valid during the call only.
  struct Encoded {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool keyframe = false;
  };
  using OnEncoded = std::function<void(const Encoded&)>;

  // Null and `error` set when the factory makes no encoder for the codec or
  // the encoder refuses the settings.
  static std::unique_ptr<SenderEncoder> create(const Settings& settings, std::string& error);
  virtual ~SenderEncoder() = default;

  // The encoder's name as the statistics give it ("x265", "x264", ...).
  virtual std::string implementation() const = 0;
  // Encodes one frame (its planes are read during the call only); what the
  // encoder gives back during the call goes to `onEncoded`. False when the
  // encoder reported an error.
  virtual bool encode(const I420Frame& frame, bool keyframe, const OnEncoded& onEncoded) = 0;
  // A new target, as the library's bandwidth estimate sets one.
  virtual void setBitrate(int64_t bitsPerSecond) = 0;
  // The frame rate the library measures, with the last target (as it sets
  // them when a sender's maximum frame rate changes).
  virtual void setFrameRate(double fps) = 0;
};

}  // namespace ombrel::streaming
