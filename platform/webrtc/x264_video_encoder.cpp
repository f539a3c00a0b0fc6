// The library's H.264 encoder on libx264: ultrafast, zero latency (sliced
// threads, no look-ahead, no B-frames), in the profile the format negotiated.
#include <cstdint>
// libx264 needs the fixed-width integers first.
#include <x264.h>

#include <algorithm>
#include <string>

#include "api/video_codecs/h264_profile_level_id.h"
#include "live_encoder.hpp"
#include "video_encoders.hpp"

namespace ombrel::streaming {

namespace {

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

  // With the maximum rate equal to the average (constant bit rate), libx264
  // takes a new rate on the fly. It shares the rate out by the frame rate it
  // was opened at and takes no new one: frames that come faster are given a
  // rate scaled down so that each keeps its share of the target.
  void reconfigure(int kbps) override {
    int scaled = static_cast<int>(int64_t{kbps} * param_.i_fps_num / std::max<int64_t>(fps_, 1));
    scaled = std::max(scaled, 1);
    param_.rc.i_bitrate = scaled;
    param_.rc.i_vbv_max_bitrate = scaled;
    param_.rc.i_vbv_buffer_size = vbvBufferKbit(scaled);
    if (x264_encoder_reconfig(encoder_, &param_) == 0) kbps_ = kbps;
  }

  void release() override {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  bool encode(const webrtc::I420BufferInterface& buffer, uint32_t rtpTimestamp, bool key, Output& out) override {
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
    // The payloads of one call lie back to back: one copy out of the codec.
    out.bytes = webrtc::EncodedImageBuffer::Create(nals[0].p_payload, static_cast<size_t>(size));
    out.key = result.b_keyframe;
    out.qp = result.i_qpplus1 - 1;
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

}  // namespace ombrel::streaming
