#pragma once
// What our libx264 and libx265 encoders share as the library's video
// encoders: rate control from the library's allocations, keyframes on
// request, the frame's I420 planes handed to the codec as they are, and Annex
// B output handed on with its codec's info.
// Internal to this folder: includes the library's headers.
#include <cstdint>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace ombrel::streaming {

class LiveEncoder : public webrtc::VideoEncoder {
 public:
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

 protected:
  // One encoded picture: its Annex B bytes, null when the codec gave nothing
  // for this frame.
  struct Output {
    rtc::scoped_refptr<webrtc::EncodedImageBuffer> bytes;
    bool key = false;
    int qp = -1;
  };
  virtual const char* implementation() const = 0;
  virtual bool opened() const = 0;
  virtual bool open(int kbps) = 0;
  // The library's target (kbit/s, already bounded) or frame rate (`fps_`)
  // changed: the codec follows it at once or when it next encodes.
  virtual void reconfigure(int kbps) = 0;
  virtual void release() = 0;
  // False when the codec failed.
  virtual bool encode(const webrtc::I420BufferInterface& buffer, uint32_t rtpTimestamp, bool key, Output& out) = 0;
  virtual void describe(webrtc::CodecSpecificInfo& info, bool isKey) const = 0;

  int width_ = 0, height_ = 0, threads_ = 1, maxKbps_ = 0;
  int kbps_ = 0;  // what the codec runs at
  int targetKbps_ = 0;  // what the library asked for last
  uint32_t fps_ = 60;  // the frame rate the rate control shares the target by
  uint32_t codecFps_ = 60;  // the codec's maximum when it was set up

 private:
  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool forceKey_ = true;
  bool paused_ = false;
};

// Live settings: a few hundred milliseconds of buffer, a keyframe at least
// every ten seconds and whenever the receiver asks (loss, new decoder).
inline int vbvBufferKbit(int kbps) { return kbps / 2 > 100 ? kbps / 2 : 100; }

}  // namespace ombrel::streaming
