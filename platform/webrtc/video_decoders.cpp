#include "video_decoders.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <strings.h>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"
#include "video_encoders.hpp"

namespace ombrel::streaming {

namespace {

// FFmpeg's decoder for one codec, fed the Annex B frames the library assembles.
class FFmpegDecoder final : public webrtc::VideoDecoder {
 public:
  explicit FFmpegDecoder(AVCodecID id) : id_(id) {}
  ~FFmpegDecoder() override { Release(); }

  bool Configure(const Settings&) override {
    Release();
    const AVCodec* codec = avcodec_find_decoder(id_);
    if (!codec) return false;
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return false;
    // Threads on the rows of a picture (libx265's wavefront rows, libx264's
    // slices), never on whole pictures: FFmpeg's frame threads give each
    // picture back one packet later, so every picture would be shown a frame
    // late with the next one's timestamp, and the last one not at all.
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = 2;  // (FFmpeg's row threads wait on each other past two: slower)
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      Release();
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ && packet_;
  }

  int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t) override {
    if (!context_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data() || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // FFmpeg reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end.
    padded_.assign(image.data(), image.data() + image.size());
    padded_.resize(image.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(image.size());
    if (avcodec_send_packet(context_, packet_) < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
        av_frame_unref(frame_);
        return WEBRTC_VIDEO_CODEC_ERROR;
      }
      auto buffer = webrtc::I420Buffer::Create(frame_->width, frame_->height);
      libyuv::I420Copy(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1], frame_->data[2],
                       frame_->linesize[2], buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                       buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), frame_->width, frame_->height);
      av_frame_unref(frame_);
      auto decoded = webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(buffer)
                         .set_timestamp_rtp(image.Timestamp())
                         .set_ntp_time_ms(image.ntp_time_ms_)
                         .build();
      callback_->Decoded(decoded, absl::nullopt, absl::nullopt);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (context_) avcodec_free_context(&context_);
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  const char* ImplementationName() const override { return "FFmpeg"; }

 private:
  AVCodecID id_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> padded_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

bool named(const webrtc::SdpVideoFormat& format, const char* name) { return strcasecmp(format.name.c_str(), name) == 0; }

bool isH264High(const webrtc::SdpVideoFormat& format) {
  if (!named(format, "H264")) return false;
  auto id = webrtc::ParseSdpForH264ProfileLevelId(format.parameters);
  return id && (id->profile == webrtc::H264Profile::kProfileHigh ||
                id->profile == webrtc::H264Profile::kProfileConstrainedHigh);
}

}  // namespace

DecoderFactory::DecoderFactory() : builtin_(webrtc::CreateBuiltinVideoDecoderFactory()) {}

// The library decodes no H.265 and no H.264 High profile: FFmpeg does.
std::vector<webrtc::SdpVideoFormat> DecoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats{EncoderFactory::h265(), EncoderFactory::h264("640c1f")};
  for (auto& format : builtin_->GetSupportedFormats()) {
    if (!named(format, "H265") && !isH264High(format)) formats.push_back(format);
  }
  return formats;
}

std::unique_ptr<webrtc::VideoDecoder> DecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& format) {
  if (named(format, "H265")) return std::make_unique<FFmpegDecoder>(AV_CODEC_ID_HEVC);
  if (isH264High(format)) return std::make_unique<FFmpegDecoder>(AV_CODEC_ID_H264);
  return builtin_->CreateVideoDecoder(format);
}

}  // namespace ombrel::streaming
