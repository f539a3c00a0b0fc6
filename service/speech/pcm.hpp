#pragma once
// Headset audio as the recognizers want it: 16-bit interleaved PCM mixed down
// to mono floats, resampled to 16 kHz with libsamplerate, and back to 16 bit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ombrel::speech {

constexpr double kRecognizerRate = 16000;

// Appends the whole sample frames of `pcm` (signed 16-bit little-endian,
// `channels` interleaved) to `out` as mono floats in [-1, 1), averaging the
// channels; a partial frame at the end is dropped. Stops once `out` holds
// `cap` samples. Returns the number of samples appended.
size_t appendMono(std::span<const uint8_t> pcm, int channels, std::vector<float>& out, size_t cap);

// Floats back to 16-bit samples, clipped.
std::vector<int16_t> toInt16(std::span<const float> samples);

// A streaming mono resampler (libsamplerate); from == to passes samples through.
class Resampler {
 public:
  Resampler(double from, double to);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  // Resamples the next piece; `last` flushes what the filter still holds.
  std::vector<float> process(std::span<const float> input, bool last = false);

 private:
  double ratio_;
  void* state_ = nullptr;
};

// Resamples a whole recording at once.
std::vector<float> resample(std::span<const float> input, double from, double to);

}  // namespace ombrel::speech
