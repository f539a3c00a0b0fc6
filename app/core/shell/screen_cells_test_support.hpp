#pragma once
// Screenshots compared as a person would see them: an image shrunk to a few
// RGB cells (ffmpeg), and the mean difference of two such images.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop::testing {

// An image file (any format ffmpeg reads), cropped to the `width` x `height`
// area at `x`, `y` and shrunk to `cols` x `rows` RGB cells; empty when ffmpeg
// cannot read it.
inline std::vector<uint8_t> cells(const std::string& file, int x, int y, int width, int height, int cols, int rows) {
  std::string filter = "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" + std::to_string(x) + ":" +
                       std::to_string(y) + ",scale=" + std::to_string(cols) + ":" + std::to_string(rows) + ":flags=area";
  ombrel::testing::ChildProcess ffmpeg({.arguments = {ombrel::testing::XDisplay::which("ffmpeg"), "-loglevel", "error",
                                                      "-i", file, "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                        .environment = {},
                                        .pipeStdin = false,
                                        .inChild = {}});
  if (ffmpeg.waitExit(std::chrono::seconds(30)) != 0) return {};
  std::string raw = ffmpeg.stdoutText();
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// The top-left `width` x `height` of an image, as cells.
inline std::vector<uint8_t> cells(const std::string& file, int width, int height, int cols, int rows) {
  return cells(file, 0, 0, width, height, cols, rows);
}

// Mean absolute difference of two images' cells, 0 to 255.
inline double difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.empty() || a.size() != b.size()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace ombrel_desktop::testing
