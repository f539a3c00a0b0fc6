#pragma once
// Our video encoders for the library (libx264 for H.264, libx265 for H.265)
// and the encoder factory that offers them before the library's built-in
// encoders, which stay as fallback for every other codec.
// Internal to this folder: includes the library's headers.
#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace ombrel::streaming {

// H.264 in the profile the format negotiated: "42e0"/"4200" constrained
// baseline or baseline, "4d00" main, "6400" high.
std::unique_ptr<webrtc::VideoEncoder> makeX264Encoder(const webrtc::SdpVideoFormat& format);
// H.265 Main profile, set up for the stream's size and rate (X265Plan).
std::unique_ptr<webrtc::VideoEncoder> makeX265Encoder(const webrtc::SdpVideoFormat& format);

class EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  EncoderFactory();
  // H.265, then H.264 high, main, constrained baseline and baseline (ours),
  // then the built-in formats that are not H.264.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

  static webrtc::SdpVideoFormat h265();
  // H.264 in packetization mode 1 with this profile-level-id.
  static webrtc::SdpVideoFormat h264(const char* profileLevelId);

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> builtin_;
};

}  // namespace ombrel::streaming
