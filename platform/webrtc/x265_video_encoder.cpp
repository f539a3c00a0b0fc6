// The library's H.265 encoder on libx265, set up as a live encoder: the
// fastest preset with zero-latency tuning (no look-ahead, no B-frames, one
// frame thread, so every frame leaves the call that took it in), wavefront
// rows on a pool of threads sized to the machine, and lean coding settings
// for a stream whose pixel rate the preset could not keep up with.
#include <x265.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frame_qp_control.hpp"
#include "live_encoder.hpp"
#include "video_encoders.hpp"
#include "x265_live_param.hpp"
#include "x265_plan.hpp"

namespace ombrel::streaming {

X265Plan X265Plan::of(int width, int height, int fps, int cores) {
  X265Plan plan;
  cores = std::max(cores, 1);
  // Wavefront rows of 32x32 blocks start two blocks behind the row above:
  // past half the rows (or eight threads) more threads only wait.
  int rows = (height + 31) / 32;
  plan.poolThreads = std::clamp(std::min(cores, rows / 2), 1, kMaxPoolThreads);
  double pixelRate = static_cast<double>(width) * height * std::max(fps, 1);
  double budget = std::min(kCoreBudget, std::max(1.0, cores / 2.0));
  plan.lean = pixelRate * kPresetSecondsPerPixel > budget;
  return plan;
}

namespace {

class X265VideoEncoder final : public LiveEncoder {
 public:
  ~X265VideoEncoder() override { release(); }

 protected:
  const char* implementation() const override { return "x265"; }
  bool opened() const override { return encoder_ != nullptr; }

  bool open(int kbps) override {
    plan_ = X265Plan::of(width_, height_, static_cast<int>(fps_), threads_);
    control_ = std::make_unique<FrameQpControl>(width_, height_);
    reconfigure(kbps);
    return start();
  }

  // libx265 (3.5) takes no new rate while it runs (x265_encoder_reconfig
  // accepts one that its rate control never sees): the rate is ours, by the
  // QP of each frame, so a new target holds from the next frame on.
  void reconfigure(int kbps) override {
    control_->setTarget(kbps, fps_);
    kbps_ = kbps;
  }

  void release() override {
    if (encoder_) x265_encoder_close(encoder_);
    encoder_ = nullptr;
    if (param_) x265_param_free(param_);
    param_ = nullptr;
  }

  bool encode(const webrtc::I420BufferInterface& buffer, uint32_t rtpTimestamp, bool key, Output& out) override {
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
    // libx265 codes a keyframe of its own when the interval since the last ends.
    int qp = control_->nextQp(key || sinceKeyframe_ >= keyframeInterval());
    in.forceqp = qp + 1;  // (0 stands for none)
    x265_picture result;
    x265_picture_init(param_, &result);
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    int got = x265_encoder_encode(encoder_, &nals, &count, &in, &result);
    if (got < 0) return false;
    if (got == 0 || count == 0) return true;
    size_t size = 0;
    for (uint32_t i = 0; i < count; ++i) size += nals[i].sizeBytes;
    // One copy out of the codec, straight into the library's buffer.
    out.bytes = webrtc::EncodedImageBuffer::Create(size);
    uint8_t* at = out.bytes->data();
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(at, nals[i].payload, nals[i].sizeBytes);
      at += nals[i].sizeBytes;
    }
    out.key = result.sliceType == X265_TYPE_IDR || result.sliceType == X265_TYPE_I;
    out.qp = qp;
    control_->coded(size, qp, out.key);
    sinceKeyframe_ = out.key ? 1 : sinceKeyframe_ + 1;
    return true;
  }

  void describe(webrtc::CodecSpecificInfo& info, bool isKey) const override {
    info.codecType = webrtc::kVideoCodecH265;
    info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
    info.codecSpecific.H265.idr_frame = isKey;
  }

 private:
  int keyframeInterval() const { return static_cast<int>(fps_) * 10; }

  bool start() {
    release();
    param_ = x265_param_alloc();
    if (!setLiveX265Param(param_, width_, height_, static_cast<int>(fps_), keyframeInterval())) return false;
    // Ours, not x265_param_parse's copy: x265_param_free frees no strings.
    pools_ = std::to_string(plan_.poolThreads);
    param_->numaPools = pools_.c_str();
    if (plan_.lean) {
      // 32x32 coding units only, the first RD level and no deblocking
      // filter: about 40 % of the processor time a frame, at about the
      // picture quality of libx264's ultrafast for the same rate (the filter
      // alone costs a tenth of the frame's time for 0.2 dB).
      x265_param_parse(param_, "min-cu-size", "32");
      x265_param_parse(param_, "rd", "1");
      param_->bEnableLoopFilter = 0;
    }
    param_->rc.qp = control_->nextQp(true);
    if (x265_param_apply_profile(param_, "main") < 0) return false;
    encoder_ = x265_encoder_open(param_);
    sinceKeyframe_ = 0;
    return encoder_ != nullptr;
  }

  X265Plan plan_;
  std::unique_ptr<FrameQpControl> control_;
  std::string pools_;  // the pool's thread count as libx265 reads it
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  int64_t sinceKeyframe_ = 0;  // frames coded since the last keyframe, it included
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> makeX265Encoder(const webrtc::SdpVideoFormat&) {
  return std::make_unique<X265VideoEncoder>();
}

}  // namespace ombrel::streaming
