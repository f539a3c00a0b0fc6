#pragma once
// How the H.265 encoder is set up for a stream of a size and rate on a
// machine with so many processors: the threads of its wavefront pool, and
// whether it codes with the lean settings (32x32 coding units only, the first
// RD level, no deblocking filter: under half the processor time a frame)
// because the preset alone would take more of the machine than one stream
// may.
namespace ombrel::streaming {

struct X265Plan {
  // Measured on moving screen content on an AVX2 machine: the preset
  // (ultrafast, zero latency) takes about 60 ns of processor time a pixel,
  // 1920x1080 about 125 ms a frame; the lean settings about 60 ms (75 with
  // the filter and libx265's own rate control; bench-display-x265).
  static constexpr double kPresetSecondsPerPixel = 60e-9;
  // One stream may take at most four cores, and at most half the machine.
  static constexpr double kCoreBudget = 4;
  static constexpr int kMaxPoolThreads = 8;

  int poolThreads = 1;
  bool lean = false;

  static X265Plan of(int width, int height, int fps, int cores);
};

}  // namespace ombrel::streaming
