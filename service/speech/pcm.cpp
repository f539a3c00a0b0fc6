#include "pcm.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ombrel::speech {

size_t appendMono(std::span<const uint8_t> pcm, int channels, std::vector<float>& out, size_t cap) {
  if (channels < 1) return 0;
  size_t frameBytes = 2 * static_cast<size_t>(channels);
  size_t frames = pcm.size() / frameBytes;
  if (frames == 0 || out.size() >= cap) return 0;
  frames = std::min(frames, cap - out.size());
  out.reserve(out.size() + frames);
  const float scale = 1.0f / 32768.0f;
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      size_t at = f * frameBytes + 2 * static_cast<size_t>(c);
      auto value = static_cast<int16_t>(static_cast<uint16_t>(pcm[at]) | static_cast<uint16_t>(pcm[at + 1]) << 8);
      sum += static_cast<float>(value);
    }
    out.push_back(sum / static_cast<float>(channels) * scale);
  }
  return frames;
}

std::vector<int16_t> toInt16(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    float v = std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f);
    out[i] = static_cast<int16_t>(std::lrint(v));
  }
  return out;
}

Resampler::Resampler(double from, double to) : ratio_(to / from) {
  if (from == to) return;
  int error = 0;
  state_ = src_new(SRC_SINC_FASTEST, 1, &error);
  if (!state_) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
}

Resampler::~Resampler() {
  if (state_) src_delete(static_cast<SRC_STATE*>(state_));
}

std::vector<float> Resampler::process(std::span<const float> input, bool last) {
  if (!state_) return {input.begin(), input.end()};
  std::vector<float> out;
  size_t consumed = 0;
  // Output room for the piece plus what the filter may still hold.
  std::vector<float> buffer(static_cast<size_t>(std::ceil(static_cast<double>(input.size()) * ratio_)) + 4096);
  for (;;) {
    SRC_DATA data{};
    data.data_in = input.data() + consumed;
    data.input_frames = static_cast<long>(input.size() - consumed);
    data.data_out = buffer.data();
    data.output_frames = static_cast<long>(buffer.size());
    data.end_of_input = last ? 1 : 0;
    data.src_ratio = ratio_;
    if (src_process(static_cast<SRC_STATE*>(state_), &data) != 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + data.output_frames_gen);
    consumed += static_cast<size_t>(data.input_frames_used);
    bool inputLeft = consumed < input.size();
    if (!inputLeft && (!last || data.output_frames_gen == 0)) break;
  }
  return out;
}

std::vector<float> resample(std::span<const float> input, double from, double to) {
  if (input.empty() || from <= 0 || to <= 0 || from == to) return {input.begin(), input.end()};
  Resampler resampler(from, to);
  return resampler.process(input, true);
}

}  // namespace ombrel::speech
