#include "video_encoders.hpp"

#include <x264.h>
#include <x265.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/video_encoder_software_fallback_wrapper.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace ombrel::streaming {

namespace {

// What both libraries share: rate control from the library's allocations,
// keyframes on request, Annex B output handed on with its codec's info.
class LiveEncoder : public webrtc::VideoEncoder {
 public:
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (!codec || codec->width < 2 || codec->height < 2) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    release();
    width_ = codec->width;
    height_ = codec->height;
    fps_ = std::max(1u, codec->maxFramerate);
    int kbps = codec->startBitrate ? static_cast<int>(codec->startBitrate) : 2000;
    maxKbps_ = codec->maxBitrate ? static_cast<int>(codec->maxBitrate) : 0;
    threads_ = std::max(settings.number_of_cores, 1);
    if (!open(std::clamp(kbps, 100, maxKbps_ ? maxKbps_ : 1'000'000))) return WEBRTC_VIDEO_CODEC_ERROR;
    forceKey_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    release();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (!opened() || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (paused_) return WEBRTC_VIDEO_CODEC_OK;
    bool key = forceKey_;
    if (types) {
      for (auto t : *types) key = key || t == webrtc::VideoFrameType::kVideoFrameKey;
    }
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer = frame.video_frame_buffer()->ToI420();
    if (!buffer) return WEBRTC_VIDEO_CODEC_ERROR;
    if (buffer->width() != width_ || buffer->height() != height_) {
      // The source changed size before the library reconfigured us.
      auto scaled = webrtc::I420Buffer::Create(width_, height_);
      scaled->ScaleFrom(*buffer);
      buffer = scaled;
    }
    std::vector<uint8_t>& out = encoded_;  // kept between frames: no allocation per frame
    out.clear();
    bool isKey = false;
    int qp = -1;
    if (!encode(*buffer, frame.timestamp(), key, out, isKey, qp)) return WEBRTC_VIDEO_CODEC_ERROR;
    if (out.empty()) return WEBRTC_VIDEO_CODEC_OK;
    forceKey_ = false;

    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(out.data(), out.size()));
    image._encodedWidth = width_;
    image._encodedHeight = height_;
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = frame.rotation();
    image.content_type_ = webrtc::VideoContentType::SCREENSHARE;
    image._frameType = isKey ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.qp_ = qp;
    webrtc::CodecSpecificInfo info;
    describe(info, isKey);
    callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    uint32_t bps = parameters.bitrate.get_sum_bps();
    paused_ = bps == 0;
    if (paused_ || !opened()) return;
    int kbps = static_cast<int>(bps / 1000);
    if (maxKbps_) kbps = std::min(kbps, maxKbps_);
    kbps = std::max(kbps, 100);
    if (kbps != kbps_) reconfigure(kbps);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = implementation();
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    info.has_trusted_rate_controller = false;
    info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    return info;
  }

 protected:
  virtual const char* implementation() const = 0;
  virtual bool opened() const = 0;
  virtual bool open(int kbps) = 0;
  virtual void reconfigure(int kbps) = 0;
  virtual void release() = 0;
  virtual bool encode(const webrtc::I420BufferInterface& buffer, uint32_t rtpTimestamp, bool key,
                      std::vector<uint8_t>& out, bool& isKey, int& qp) = 0;
  virtual void describe(webrtc::CodecSpecificInfo& info, bool isKey) const = 0;

  int width_ = 0, height_ = 0, threads_ = 1, kbps_ = 0, maxKbps_ = 0;
  uint32_t fps_ = 60;

 private:
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::vector<uint8_t> encoded_;
  bool forceKey_ = true;
  bool paused_ = false;
};

// Live settings: a few hundred milliseconds of buffer, a keyframe at least
// every ten seconds and whenever the receiver asks (loss, new decoder).
int vbvBufferKbit(int kbps) { return std::max(kbps / 2, 100); }

class X264VideoEncoder final : public LiveEncoder {
 public:
  static constexpr int kMaxSlices = 6;
  explicit X264VideoEncoder(std::string profile) : profile_(std::move(profile)) {}
  ~X264VideoEncoder() override { release(); }

 protected:
  const char* implementation() const override { return "x264"; }
  bool opened() const override { return encoder_ != nullptr; }

  bool open(int kbps) override {
    x264_param_t& p = param_;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
    p.i_log_level = X264_LOG_NONE;
    p.i_width = width_;
    p.i_height = height_;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps_;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 90000;
    p.b_vfr_input = 0;
    // Zero latency means sliced threads: each thread codes a band of rows of
    // the same frame, so a frame's time falls with the threads given; a band
    // keeps at least two macroblock rows. At most six bands: the receiving
    // library takes at most ten NAL units in one RTP packet, and a keyframe of
    // a still screen aggregates its SEI, SPS, PPS and every slice into one.
    p.i_threads = std::clamp(threads_, 1, std::clamp((height_ + 15) / 16 / 2, 1, kMaxSlices));
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_keyint_max = static_cast<int>(fps_) * 10;
    p.i_keyint_min = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = vbvBufferKbit(kbps);
    if (x264_param_apply_profile(&p, profile_.c_str()) < 0) return false;
    encoder_ = x264_encoder_open(&p);
    kbps_ = kbps;
    return encoder_ != nullptr;
  }

  void reconfigure(int kbps) override {
    param_.rc.i_bitrate = kbps;
    param_.rc.i_vbv_max_bitrate = kbps;
    param_.rc.i_vbv_buffer_size = vbvBufferKbit(kbps);
    if (x264_encoder_reconfig(encoder_, &param_) == 0) kbps_ = kbps;
  }

  void release() override {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  bool encode(const webrtc::I420BufferInterface& buffer, uint32_t rtpTimestamp, bool key, std::vector<uint8_t>& out,
              bool& isKey, int& qp) override {
    x264_picture_t in, result;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(buffer.DataY());
    in.img.plane[1] = const_cast<uint8_t*>(buffer.DataU());
    in.img.plane[2] = const_cast<uint8_t*>(buffer.DataV());
    in.img.i_stride[0] = buffer.StrideY();
    in.img.i_stride[1] = buffer.StrideU();
    in.img.i_stride[2] = buffer.StrideV();
    in.i_pts = rtpTimestamp;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(encoder_, &nals, &count, &in, &result);
    if (size < 0) return false;
    if (size == 0) return true;
    out.assign(nals[0].p_payload, nals[0].p_payload + size);  // the payloads are contiguous
    isKey = result.b_keyframe;
    qp = result.i_qpplus1 - 1;
    return true;
  }

  void describe(webrtc::CodecSpecificInfo& info, bool isKey) const override {
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.idr_frame = isKey;
    info.codecSpecific.H264.base_layer_sync = false;
  }

 private:
  std::string profile_;
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
};

class X265VideoEncoder final : public LiveEncoder {
 public:
  ~X265VideoEncoder() override { release(); }

 protected:
  const char* implementation() const override { return "x265"; }
  bool opened() const override { return encoder_ != nullptr; }

  bool open(int kbps) override {
    param_ = x265_param_alloc();
    if (!param_ || x265_param_default_preset(param_, "ultrafast", "zerolatency") < 0) return false;
    x265_param_parse(param_, "log-level", "none");
    param_->sourceWidth = width_;
    param_->sourceHeight = height_;
    param_->internalCsp = X265_CSP_I420;
    param_->fpsNum = fps_;
    param_->fpsDenom = 1;
    param_->frameNumThreads = 1;
    x265_param_parse(param_, "pools", std::to_string(std::min(threads_, 4)).c_str());
    param_->bRepeatHeaders = 1;
    param_->bAnnexB = 1;
    param_->keyframeMax = static_cast<int>(fps_) * 10;
    param_->keyframeMin = 1;
    param_->rc.rateControlMode = X265_RC_ABR;
    param_->rc.bitrate = kbps;
    param_->rc.vbvMaxBitrate = kbps;
    param_->rc.vbvBufferSize = vbvBufferKbit(kbps);
    x265_param_apply_profile(param_, "main");
    encoder_ = x265_encoder_open(param_);
    kbps_ = kbps;
    return encoder_ != nullptr;
  }

  void reconfigure(int kbps) override {
    param_->rc.bitrate = kbps;
    param_->rc.vbvMaxBitrate = kbps;
    param_->rc.vbvBufferSize = vbvBufferKbit(kbps);
    if (x265_encoder_reconfig(encoder_, param_) == 0) kbps_ = kbps;
  }

  void release() override {
    if (encoder_) x265_encoder_close(encoder_);
    encoder_ = nullptr;
    if (param_) x265_param_free(param_);
    param_ = nullptr;
  }

  bool encode(const webrtc::I420BufferInterface& buffer, uint32_t rtpTimestamp, bool key, std::vector<uint8_t>& out,
              bool& isKey, int& qp) override {
    x265_picture in;
    x265_picture_init(param_, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = const_cast<uint8_t*>(buffer.DataY());
    in.planes[1] = const_cast<uint8_t*>(buffer.DataU());
    in.planes[2] = const_cast<uint8_t*>(buffer.DataV());
    in.stride[0] = buffer.StrideY();
    in.stride[1] = buffer.StrideU();
    in.stride[2] = buffer.StrideV();
    in.pts = rtpTimestamp;
    in.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_picture result;
    x265_picture_init(param_, &result);
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    int got = x265_encoder_encode(encoder_, &nals, &count, &in, &result);
    if (got < 0) return false;
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    isKey = result.sliceType == X265_TYPE_IDR || result.sliceType == X265_TYPE_I;
    qp = static_cast<int>(result.frameData.qp);
    return true;
  }

  void describe(webrtc::CodecSpecificInfo& info, bool isKey) const override {
    info.codecType = webrtc::kVideoCodecH265;
    info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
    info.codecSpecific.H265.idr_frame = isKey;
  }

 private:
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
};

}  // namespace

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

std::unique_ptr<webrtc::VideoEncoder> makeX264Encoder(const webrtc::SdpVideoFormat& format) {
  std::string profile = "high";
  if (auto id = webrtc::ParseSdpForH264ProfileLevelId(format.parameters)) {
    switch (id->profile) {
      case webrtc::H264Profile::kProfileConstrainedBaseline:
      case webrtc::H264Profile::kProfileBaseline:
        profile = "baseline";
        break;
      case webrtc::H264Profile::kProfileMain:
        profile = "main";
        break;
      default:
        profile = "high";
    }
  }
  return std::make_unique<X264VideoEncoder>(profile);
}

std::unique_ptr<webrtc::VideoEncoder> makeX265Encoder(const webrtc::SdpVideoFormat&) {
  return std::make_unique<X265VideoEncoder>();
}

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
