// Headset terminal frame figures: encode (protobuf + LZ4) and decode of a
// full 200x60 Rows frame and of a one-row patch, in microseconds and bytes.
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "terminal/protocol/frame_codec.hpp"
#include "terminal/protocol/rows_checksum.hpp"

namespace {

using namespace pelk_proto;
using Clock = std::chrono::steady_clock;

// A screen that looks like a busy terminal: prompt lines, coloured listings,
// some wide characters, a few runs per row.
generated::Frame screenFrame(int cols, int rows, int firstRow, int rowCount, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"drwxr-xr-x", "src",  "main.cpp", "-rw-r--r--", "build", "ninja:", "[123/456]",
                                "Compiling",  "ok",   "→",        "日本語",     "✓",     "warning:", "/usr/include"};
  static const std::uint32_t palette[] = {0, 0xff8ae234, 0xff729fcf, 0xffef2929, 0xfffce94f, 0xffad7fa8};
  generated::Frame frame;
  auto* r = frame.mutable_rows();
  r->set_terminal(3);
  r->set_generation(1);
  r->set_sequence(42);
  r->set_cols(static_cast<std::uint32_t>(cols));
  r->set_rows(static_cast<std::uint32_t>(rows));
  r->set_full_reset(rowCount == rows);
  r->set_default_fg(0xffffffff);
  r->set_default_bg(0xff000000);
  for (int i = firstRow; i < firstRow + rowCount; ++i) {
    auto* row = r->add_dirty();
    row->set_index(static_cast<std::uint32_t>(i));
    int width = 0;
    while (width < cols) {
      auto* run = row->add_runs();
      std::string text;
      const int target = std::min(cols - width, 8 + static_cast<int>(rng() % 30));
      int cells = 0;
      while (cells < target) {
        std::string w = words[rng() % (sizeof words / sizeof *words)];
        text += w;
        text += ' ';
        cells += static_cast<int>(w.size()) + 1;
      }
      width += cells;
      run->set_text(text);
      run->set_fg(palette[rng() % 6]);
      if (rng() % 5 == 0) run->set_bg(palette[rng() % 6]);
      if (rng() % 4 == 0) run->set_attrs(1);
      if (rng() % 20 == 0) run->set_underline(1);
    }
  }
  return frame;
}

double microseconds(const std::function<void()>& body, int iterations) {
  for (int i = 0; i < std::max(1, iterations / 10); ++i) body();  // warm up
  std::vector<double> samples;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) body();
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(elapsed / iterations);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];  // median of five rounds
}

void report(const char* name, const generated::Frame& frame, int iterations) {
  const std::size_t encoding = frame.ByteSizeLong();
  std::vector<std::uint8_t> bytes;
  const double encode = microseconds([&] { bytes = framing::encode_routed_frame(frame); }, iterations);
  std::size_t decodedRows = 0;
  framing::DecodedFrame reused;
  const double decodeInto = microseconds(
      [&] {
        if (!framing::decode_frame_into(bytes, reused)) decodedRows += static_cast<std::size_t>(reused.frame.rows().dirty_size());
      },
      iterations);
  const double decode = microseconds(
      [&] {
        auto decoded = framing::decode_frame(bytes);
        decodedRows += decoded ? static_cast<std::size_t>(decoded->frame.rows().dirty_size()) : 0;
      },
      iterations);
  std::uint64_t sum = 0;
  const double checksum = microseconds(
      [&] {
        checksum::RowsHasher h;
        std::uint32_t index = 0;
        for (const auto& row : frame.rows().dirty()) {
          h.row(index++);
          for (const auto& run : row.runs()) h.run(run);
        }
        sum ^= h.value();
      },
      iterations);
  std::size_t runs = 0;
  for (const auto& row : frame.rows().dirty()) runs += static_cast<std::size_t>(row.runs_size());
  std::printf("%-22s rows %3d  runs %5zu  protobuf %7zu B  frame %7zu B (%s)\n", name, frame.rows().dirty_size(), runs,
              encoding, bytes.size(), bytes[5] & 1 ? "lz4" : "raw");
  std::printf("%-22s encode %8.2f us  decode %8.2f us  decode into a kept frame %8.2f us  checksum %8.2f us\n", "",
              encode, decode, decodeInto, checksum);
  if (decodedRows == 0 || sum == 1) std::printf("(unexpected)\n");
}

}  // namespace

int main() {
  std::printf("headset terminal frames: median of 5 rounds\n");
  report("full 200x60 Rows", screenFrame(200, 60, 0, 60, 1), 2000);
  report("one-row patch (200)", screenFrame(200, 60, 17, 1, 2), 50000);
  report("one-row patch (80)", screenFrame(80, 24, 5, 1, 3), 50000);
  return 0;
}
