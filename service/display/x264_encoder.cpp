#include "service/display/x264_encoder.hpp"

#include <x264.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ombrel::display {

namespace {
constexpr unsigned kAutoThreads = 6;
}  // namespace

X264Encoder::X264Encoder(const Settings& settings) : settings_(settings) {
  x264_param_t param;
  if (x264_param_default_preset(&param, settings.preset.c_str(), "zerolatency") < 0)
    throw std::runtime_error("libx264 does not know the preset " + settings.preset);
  param.i_width = settings.width;
  param.i_height = settings.height;
  param.i_csp = settings.format == PixelFormat::nv12 ? X264_CSP_NV12 : X264_CSP_I420;
  param.i_fps_num = static_cast<uint32_t>(settings.fps);
  param.i_fps_den = 1;
  param.b_vfr_input = 0;  // constant frame rate in the rate control: one frame out per frame in
  param.i_sync_lookahead = 0;
  param.rc.i_lookahead = 0;
  // Zero latency codes each frame in bands of rows, one thread each. Past six
  // bands a frame costs more processor time and waits longer for its slowest
  // band on a busy machine (1080p: 16 bands p50 25-32 ms, 6 bands 18-26 ms).
  param.i_threads = settings.threads > 0 ? settings.threads
                                         : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kAutoThreads));
  param.i_bframe = 0;
  param.i_keyint_max = settings.fps;  // at least one keyframe a second
  param.b_repeat_headers = 0;  // parameter sets go out beside keyframes
  param.b_annexb = 0;  // 4-byte lengths: one framing to validate and convert
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = settings.bitrate / 1000;
  param.rc.i_vbv_max_bitrate = settings.bitrate / 1000;
  param.rc.i_vbv_buffer_size = settings.bitrate / 1000 / 2;  // half a second
  param.i_log_level = X264_LOG_ERROR;
  // x264 names the profile after the tools in use: a fast preset turns off
  // every tool beyond Baseline, and the stream would say Constrained
  // Baseline. The 8x8 transform is High's own (and cheap).
  param.analyse.b_transform_8x8 = 1;
  if (x264_param_apply_profile(&param, "high") < 0) throw std::runtime_error("libx264 refused the High profile");
  encoder_ = x264_encoder_open(&param);
  if (!encoder_) throw std::runtime_error("libx264 could not open an encoder");
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder_, &nals, &count) < 0) {
    x264_encoder_close(encoder_);
    throw std::runtime_error("libx264 gave no parameter sets");
  }
  for (int type : {NAL_SPS, NAL_PPS})
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == type && nals[i].i_payload > 4)
        parameterSets_.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
}

X264Encoder::~X264Encoder() {
  if (encoder_) x264_encoder_close(encoder_);
}

void X264Encoder::setBitrate(int bitsPerSecond) {
  x264_param_t param;
  x264_encoder_parameters(encoder_, &param);
  param.rc.i_bitrate = bitsPerSecond / 1000;
  param.rc.i_vbv_max_bitrate = bitsPerSecond / 1000;
  x264_encoder_reconfig(encoder_, &param);
}

bool X264Encoder::encode(const VideoBuffer& frame, uint64_t ns, bool forceKeyframe, Encoded& out) {
  if (frame.width() != settings_.width || frame.height() != settings_.height) return false;
  x264_picture_t in;
  x264_picture_init(&in);
  in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.i_pts = frames_;  // frames are numbered; capture timestamps may repeat
  (void)ns;
  in.img.i_csp = settings_.format == PixelFormat::nv12 ? X264_CSP_NV12 : X264_CSP_I420;
  in.img.i_plane = settings_.format == PixelFormat::nv12 ? 2 : 3;
  in.img.plane[0] = const_cast<uint8_t*>(frame.y());
  in.img.i_stride[0] = frame.strideY();
  in.img.plane[1] = const_cast<uint8_t*>(frame.u());
  in.img.i_stride[1] = frame.strideU();
  if (frame.v()) {
    in.img.plane[2] = const_cast<uint8_t*>(frame.v());
    in.img.i_stride[2] = frame.strideV();
  }
  x264_picture_t picture;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(encoder_, &nals, &count, &in, &picture);
  ++frames_;
  if (size <= 0 || count <= 0) return false;
  out.keyframe = picture.b_keyframe != 0;
  // The payloads of one call lie back to back.
  out.nals.assign(nals[0].p_payload, nals[0].p_payload + size);
  return true;
}

}  // namespace ombrel::display
