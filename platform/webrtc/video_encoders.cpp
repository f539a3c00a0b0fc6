#include "video_encoders.hpp"

#include <strings.h>

#include <string>

#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder_software_fallback_wrapper.h"
#include "media/base/media_constants.h"

namespace ombrel::streaming {

webrtc::SdpVideoFormat EncoderFactory::h264(const char* profileLevelId) {
  return webrtc::SdpVideoFormat(cricket::kH264CodecName, {{cricket::kH264FmtpProfileLevelId, profileLevelId},
                                                          {cricket::kH264FmtpLevelAsymmetryAllowed, "1"},
                                                          {cricket::kH264FmtpPacketizationMode, "1"}});
}

namespace {

bool named(const webrtc::SdpVideoFormat& format, const char* name) {
  return strcasecmp(format.name.c_str(), name) == 0;
}

}  // namespace

EncoderFactory::EncoderFactory() : builtin_(webrtc::CreateBuiltinVideoEncoderFactory()) {}

webrtc::SdpVideoFormat EncoderFactory::h265() {
  return webrtc::SdpVideoFormat(cricket::kH265CodecName,
                                {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "156"}, {"tx-mode", "SRST"}});
}

std::vector<webrtc::SdpVideoFormat> EncoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats{h265(), h264("640c1f"), h264("4d001f"), h264("42e01f"), h264("42001f")};
  for (auto& format : builtin_->GetSupportedFormats()) {
    if (!named(format, cricket::kH264CodecName) && !named(format, cricket::kH265CodecName)) formats.push_back(format);
  }
  return formats;
}

std::unique_ptr<webrtc::VideoEncoder> EncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
  if (named(format, cricket::kH264CodecName)) {
    // The built-in H.264 encoder takes over when ours cannot start.
    auto builtin = builtin_->CreateVideoEncoder(format);
    if (!builtin) return makeX264Encoder(format);
    return webrtc::CreateVideoEncoderSoftwareFallbackWrapper(std::move(builtin), makeX264Encoder(format));
  }
  if (named(format, cricket::kH265CodecName)) return makeX265Encoder(format);
  return builtin_->CreateVideoEncoder(format);
}

}  // namespace ombrel::streaming
