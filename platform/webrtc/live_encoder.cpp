/*
 * Drives a codec that a subclass supplies through open, encode, reconfigure, release and describe,
 * and adapts it to the library's encoder interface. InitEncode opens it at a bounded bitrate,
 * SetRates then moves the target or pauses, and Encode brings each frame to the opened size and
 * passes the coded picture to the registered callback. Encode refuses frames until the codec is
 * open and a callback is registered. A keyframe owed after opening stays pending in forceKey_
 * until a picture comes out.
 */
#include "live_encoder.hpp"

#include <algorithm>
#include <cmath>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace ombrel::streaming {

int LiveEncoder::InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) {
  if (!codec || codec->width < 2 || codec->height < 2) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  release();
  width_ = codec->width;
  height_ = codec->height;
  fps_ = codecFps_ = std::max(1u, codec->maxFramerate);
  int kbps = codec->startBitrate ? static_cast<int>(codec->startBitrate) : 2000;
  maxKbps_ = codec->maxBitrate ? static_cast<int>(codec->maxBitrate) : 0;
  threads_ = std::max(settings.number_of_cores, 1);
  // A start bitrate of 0 has become 2000 by now, and a maximum of 0 means none, which leaves
  // 1,000,000 kbit/s as the upper bound.
  targetKbps_ = std::clamp(kbps, 100, maxKbps_ ? maxKbps_ : 1'000'000);
  if (!open(targetKbps_)) return WEBRTC_VIDEO_CODEC_ERROR;
  forceKey_ = true;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t LiveEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t LiveEncoder::Release() {
  release();
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t LiveEncoder::Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) {
  if (!opened() || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (paused_) return WEBRTC_VIDEO_CODEC_OK;
  bool key = forceKey_;
  if (types) {
    for (auto t : *types) key = key || t == webrtc::VideoFrameType::kVideoFrameKey;
  }
  // The capture's I420 buffers come through as they are (no conversion, no copy).
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer = frame.video_frame_buffer()->ToI420();
  if (!buffer) return WEBRTC_VIDEO_CODEC_ERROR;
  if (buffer->width() != width_ || buffer->height() != height_) {
    // The source changed size before the library reconfigured us.
    auto scaled = webrtc::I420Buffer::Create(width_, height_);
    scaled->ScaleFrom(*buffer);
    buffer = scaled;
  }
  Output out;
  if (!encode(*buffer, frame.timestamp(), key, out)) return WEBRTC_VIDEO_CODEC_ERROR;
  // No bytes is not a failure: the codec gave nothing for this frame. Returning before forceKey_
  // is cleared keeps the opening keyframe due for the next one.
  if (!out.bytes || out.bytes->size() == 0) return WEBRTC_VIDEO_CODEC_OK;
  forceKey_ = false;

  webrtc::EncodedImage image;
  image.SetEncodedData(out.bytes);
  image._encodedWidth = width_;
  image._encodedHeight = height_;
  image.SetTimestamp(frame.timestamp());
  image.ntp_time_ms_ = frame.ntp_time_ms();
  image.capture_time_ms_ = frame.render_time_ms();
  image.rotation_ = frame.rotation();
  image.content_type_ = webrtc::VideoContentType::SCREENSHARE;
  image._frameType = out.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image.qp_ = out.qp;
  webrtc::CodecSpecificInfo info;
  describe(info, out.key);
  callback_->OnEncodedImage(image, &info);
  return WEBRTC_VIDEO_CODEC_OK;
}

void LiveEncoder::SetRates(const RateControlParameters& parameters) {
  uint32_t bps = parameters.bitrate.get_sum_bps();
  // A rate of zero pauses without touching targetKbps_, so resuming at the old rate needs no
  // reconfigure.
  paused_ = bps == 0;
  if (paused_ || !opened()) return;
  int kbps = static_cast<int>(bps / 1000);
  if (maxKbps_) kbps = std::min(kbps, maxKbps_);
  kbps = std::max(kbps, 100);
  // Frames come at the rate the library measures (a sender's maximum may
  // have been raised since the codec was set up): each frame's share of the
  // target follows it, never below the codec's own rate.
  uint32_t fps = codecFps_;
  // With a codec rate of 30, a measured 59.6 gives 60, while 24 stays at 30; readings of 1000 or
  // more are ignored.
  if (parameters.framerate_fps > codecFps_ && parameters.framerate_fps < 1000)
    fps = static_cast<uint32_t>(std::lround(parameters.framerate_fps));
  // Both values are compared, since a new frame rate alone changes the bits each frame may take.
  if (kbps == targetKbps_ && fps == fps_) return;
  targetKbps_ = kbps;
  fps_ = fps;
  reconfigure(kbps);
}

webrtc::VideoEncoder::EncoderInfo LiveEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = implementation();
  info.supports_native_handle = false;
  info.is_hardware_accelerated = false;
  info.has_trusted_rate_controller = false;
  info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
  return info;
}

}  // namespace ombrel::streaming
