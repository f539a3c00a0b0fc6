#pragma once
// The decoder factory of our receiving peers (the self tests): the library's
// built-in decoders plus H.265 and H.264 High on FFmpeg's decoders, which the
// library lacks.
// Internal to this folder: includes the library's headers.
#include <memory>
#include <vector>

#include "api/video_codecs/video_decoder_factory.h"

namespace ombrel::streaming {

class DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  DecoderFactory();
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> builtin_;
};

}  // namespace ombrel::streaming
