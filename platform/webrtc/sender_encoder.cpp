#include "sender_encoder.hpp"

#include <algorithm>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "common_video/include/video_frame_buffer.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "system_wrappers/include/cpu_info.h"
#include "video_encoders.hpp"

namespace ombrel::streaming {

namespace {

class Collector final : public webrtc::EncodedImageCallback {
 public:
  const SenderEncoder::OnEncoded* onEncoded = nullptr;
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    if (onEncoded && *onEncoded) {
      (*onEncoded)({image.data(), image.size(), image._frameType == webrtc::VideoFrameType::kVideoFrameKey});
    }
    return Result(Result::OK);
  }
};

class Driven final : public SenderEncoder {
 public:
  Driven(std::unique_ptr<webrtc::VideoEncoder> encoder, int fps) : encoder_(std::move(encoder)), fps_(fps) {
    encoder_->RegisterEncodeCompleteCallback(&collector_);
  }
  ~Driven() override { encoder_->Release(); }

  std::string implementation() const override { return encoder_->GetEncoderInfo().implementation_name; }

  bool encode(const I420Frame& frame, bool keyframe, const OnEncoded& onEncoded) override {
    auto buffer = webrtc::WrapI420Buffer(frame.width, frame.height, frame.y, frame.strideY, frame.u, frame.strideU,
                                         frame.v, frame.strideV, [] {});
    int64_t us = frame.timestampNs / 1000;
    auto video = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_us(us)
                     .set_timestamp_rtp(static_cast<uint32_t>(us * 90 / 1000))
                     .build();
    std::vector<webrtc::VideoFrameType> types{keyframe ? webrtc::VideoFrameType::kVideoFrameKey
                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
    collector_.onEncoded = &onEncoded;
    int result = encoder_->Encode(video, &types);
    collector_.onEncoded = nullptr;
    return result == WEBRTC_VIDEO_CODEC_OK;
  }

  void setBitrate(int64_t bitsPerSecond) override {
    bitrate_ = std::max<int64_t>(bitsPerSecond, 0);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, static_cast<uint32_t>(bitrate_));
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, fps_));
  }

  void setFrameRate(double fps) override {
    fps_ = fps;
    setBitrate(bitrate_);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  Collector collector_;
  double fps_;
  int64_t bitrate_ = 0;
};

}  // namespace

std::unique_ptr<SenderEncoder> SenderEncoder::create(const Settings& settings, std::string& error) {
  EncoderFactory factory;
  webrtc::SdpVideoFormat format(settings.codec.name,
                                webrtc::SdpVideoFormat::Parameters(settings.codec.parameters.begin(),
                                                                   settings.codec.parameters.end()));
  auto encoder = factory.CreateVideoEncoder(format);
  if (!encoder) {
    error = "no encoder for " + settings.codec.text();
    return nullptr;
  }
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::PayloadStringToCodecType(settings.codec.name);
  codec.width = static_cast<uint16_t>(settings.width);
  codec.height = static_cast<uint16_t>(settings.height);
  codec.maxFramerate = static_cast<uint32_t>(settings.fps);
  codec.startBitrate = static_cast<unsigned>(settings.bitrate / 1000);
  codec.maxBitrate = static_cast<unsigned>(settings.maxBitrate / 1000);
  codec.minBitrate = 30;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.numberOfSimulcastStreams = 1;
  codec.simulcastStream[0].width = codec.width;
  codec.simulcastStream[0].height = codec.height;
  codec.simulcastStream[0].maxFramerate = settings.fps;
  codec.simulcastStream[0].maxBitrate = codec.maxBitrate;
  codec.simulcastStream[0].targetBitrate = codec.startBitrate;
  codec.simulcastStream[0].minBitrate = codec.minBitrate;
  codec.simulcastStream[0].active = true;
  if (codec.codecType == webrtc::kVideoCodecH264) *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  // What the library's send stream gives its encoder: every processor, and
  // packets of at most about 1200 bytes.
  webrtc::VideoEncoder::Settings encoderSettings(webrtc::VideoEncoder::Capabilities(false),
                                                 static_cast<int>(webrtc::CpuInfo::DetectNumberOfCores()), 1200);
  if (encoder->InitEncode(&codec, encoderSettings) != WEBRTC_VIDEO_CODEC_OK) {
    error = "the " + settings.codec.text() + " encoder refused " + std::to_string(settings.width) + "x" +
            std::to_string(settings.height);
    return nullptr;
  }
  auto driven = std::make_unique<Driven>(std::move(encoder), settings.fps);
  driven->setBitrate(settings.bitrate);
  return driven;
}

}  // namespace ombrel::streaming
