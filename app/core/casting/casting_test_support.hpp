#pragma once
// The headset's side of link video in tests: H.264 access units made with
// x264 as the headset's encoder makes them, and castVideo bodies around them;
// a clock burned into the picture and its reading from a grabbed frame.
extern "C" {
#include <x264.h>
}

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ombrel_desktop::testing {

enum : uint8_t { kCastEvent = 29, kCastVideo = 32 };

// A clock burned into a picture: a band of kClockCells cells across the
// upper part of the luma plane, white for a one bit and black for a zero,
// holding a 20-bit number and a 4-bit check. Cells are large, so the number
// survives scaling and lossy coding.
inline constexpr int kClockCells = 24;
inline constexpr uint32_t kClockLimit = 1u << 20;

inline uint32_t clockCheck(uint32_t value) { return uint32_t(__builtin_popcount(value) * 7 + value) & 15u; }

// The centre of cell `i` in a picture of that size.
inline std::pair<int, int> clockCell(int i, int width, int height) {
  return {int(width * (0.05 + 0.9 * (i + 0.5) / kClockCells)), int(height * 0.2)};
}

inline void burnClock(uint8_t* luma, int stride, int width, int height, uint32_t value) {
  value %= kClockLimit;
  uint32_t bits = (value << 4) | clockCheck(value);
  int cellWidth = int(width * 0.9 / kClockCells);
  for (int i = 0; i < kClockCells; ++i) {
    auto [cx, cy] = clockCell(i, width, height);
    uint8_t shade = (bits >> (kClockCells - 1 - i)) & 1 ? 235 : 16;
    for (int y = cy - height / 10; y < cy + height / 10; ++y)
      for (int x = cx - cellWidth / 2; x < cx + cellWidth / 2; ++x) luma[y * stride + x] = shade;
  }
}

// The clock of an 8-bit grey picture (any size), or none when its check fails.
inline std::optional<uint32_t> readClock(const uint8_t* grey, int stride, int width, int height) {
  uint32_t bits = 0;
  for (int i = 0; i < kClockCells; ++i) {
    auto [cx, cy] = clockCell(i, width, height);
    int sum = 0, count = 0;
    for (int y = cy - 1; y <= cy + 1; ++y)
      for (int x = cx - 1; x <= cx + 1; ++x, ++count) sum += grey[y * stride + x];
    bits = (bits << 1) | (sum / count > 128 ? 1u : 0u);
  }
  uint32_t value = bits >> 4;
  if ((bits & 15u) != clockCheck(value)) return std::nullopt;
  return value;
}

// H.264 access units in Annex B form, as the headset's encoder makes them:
// no B-frames, parameter sets before every keyframe.
class Encoder {
 public:
  Encoder(int width, int height, const char* profile, int bframes = 0) : width_(width), height_(height) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", bframes ? nullptr : "zerolatency");
    param.i_bframe = bframes;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    param.i_keyint_max = 30;
    param.b_annexb = 1;
    param.b_repeat_headers = 1;
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, profile);
    encoder_ = x264_encoder_open(&param);
    x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
  }
  ~Encoder() {
    x264_picture_clean(&picture_);
    if (encoder_) x264_encoder_close(encoder_);
  }
  bool ok() const { return encoder_ != nullptr; }

  // The next frame's access unit and whether it is a keyframe; with `clock`,
  // the picture shows that number (burnClock).
  std::pair<std::string, bool> next(bool keyframe, std::optional<uint32_t> clock = std::nullopt) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) picture_.img.plane[0][y * picture_.img.i_stride[0] + x] = uint8_t(x + y + frame_ * 3);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < height_ / 2; ++y)
        for (int x = 0; x < width_ / 2; ++x) picture_.img.plane[p][y * picture_.img.i_stride[p] + x] = uint8_t(128 + p * 20);
    if (clock) burnClock(picture_.img.plane[0], picture_.img.i_stride[0], width_, height_, *clock);
    picture_.i_pts = frame_++;
    picture_.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    if (size <= 0) return {{}, false};
    return {std::string(reinterpret_cast<const char*>(nals[0].p_payload), size_t(size)), out.b_keyframe != 0};
  }

 private:
  int width_, height_;
  int frame_ = 0;
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
};

inline std::string packet(bool keyframe, const std::string& session, uint32_t frame, uint16_t width, uint16_t height,
                   const std::string& accessUnit) {
  std::string body(1, keyframe ? '\x01' : '\x00');
  for (size_t i = 0; i < 32; i += 2) body += char(std::stoi(session.substr(i, 2), nullptr, 16));
  for (int s = 0; s < 32; s += 8) body += char((frame >> s) & 0xff);
  body += char(width & 0xff);
  body += char(width >> 8);
  body += char(height & 0xff);
  body += char(height >> 8);
  return body + accessUnit;
}

}  // namespace ombrel_desktop::testing
