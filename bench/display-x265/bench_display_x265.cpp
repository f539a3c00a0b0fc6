// libx265's settings for the display stream, side by side on the same frames:
// 180 frames of a private Xvfb (1920x1080 unless --size says otherwise)
// whose content moves every frame (bench-display-stream's painter: 300
// rectangles 60 times a second), captured once through the display capture's
// screen grabber (I420), then coded again and again, paced at 60 a second, by
// libx265 set up as the H.265 encoder of the display stream sets it up
// (ultrafast, zerolatency, no look-ahead or B-frames, one frame thread,
// wavefront rows) with each set of settings in turn, in three interleaved
// rounds. Per set: time a frame spends in the encoder (p50 / p99), frames a
// second, processor cores and processor time a frame, the luma PSNR of the
// decoded stream (FFmpeg) against the captured frames, the rate, and frame
// sizes. Prints every run, then min / median / max per set, with the load
// average. Asserts nothing.
//
// A set is "key=value;key=value": libx265's own options (x265_param_parse
// names) and these of ours:
//   pools=N  the wavefront pool's threads (the stream's plan: 8 here)
//   abr      libx265's rate control (ABR with a VBV buffer of half a second),
//            as the stream used before it chose each frame's QP itself
//   own      each frame's QP from FrameQpControl, as the stream does now
// Without sets it compares libx265's rate control with ours at the stream's
// settings for 1920x1080 at 60 fps, and ours without the deblocking filter.
//
//   build/bin/bench-display-x265 [--size WxH] [--kbps N=15000] [--seconds S=6] [set...]
#include <x265.h>
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cpu_use.hpp"
#include "bench/support/figures.hpp"
#include "bench/support/moving_screen.hpp"
#include "platform/webrtc/frame_qp_control.hpp"
#include "platform/webrtc/x265_live_param.hpp"
#include "service/display/screen_grabber.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel;
using ombrel::bench::percentile;
using ombrel::bench::spread;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 60, kFrames = 180;

struct Picture {
  std::vector<uint8_t> y, u, v;
};

std::vector<Picture> capture(int width, int height) {
  std::vector<Picture> pictures;
  testing::XDisplay x(testing::XDisplay::Options{width, height, false});
  bench::MovingScreen painter(x.name(), width, height);
  display::ScreenGrabber grabber(x.name(), width, display::PixelFormat::i420);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto next = Clock::now();
  size_t luma = static_cast<size_t>(width) * height;
  while (static_cast<int>(pictures.size()) < kFrames) {
    std::this_thread::sleep_until(next);
    next += std::chrono::nanoseconds(1'000'000'000 / kFps);
    grabber.drain();
    auto frame = grabber.grab();
    if (!frame) continue;
    Picture p;
    p.y.assign(frame->y(), frame->y() + luma);
    p.u.assign(frame->u(), frame->u() + luma / 4);
    p.v.assign(frame->v(), frame->v() + luma / 4);
    pictures.push_back(std::move(p));
  }
  return pictures;
}

struct Run {
  std::vector<double> ms, bytes;
  int frames = 0, keyframes = 0;
  double cpu = 0, seconds = 0, psnr = 0, qp = 0;
};

// The coded pictures' Annex B bytes by the index of their source picture.
using Stream = std::vector<std::pair<int64_t, std::vector<uint8_t>>>;

// Mean luma PSNR of the decoded stream against the source pictures.
double lumaPsnr(Stream& stream, const std::vector<Picture>& pictures, int width, int height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 2;
  if (avcodec_open2(context, codec, nullptr) < 0) return 0;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double sum = 0;
  int decoded = 0;
  for (auto& [index, bytes] : stream) {
    size_t size = bytes.size();
    bytes.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = bytes.data();
    packet->size = static_cast<int>(size);
    packet->pts = index;
    if (avcodec_send_packet(context, packet) < 0) continue;
    while (avcodec_receive_frame(context, frame) == 0) {
      const Picture& source = pictures[static_cast<size_t>(frame->pts) % pictures.size()];
      double squares = 0;
      for (int y = 0; y < height; ++y) {
        const uint8_t* got = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        const uint8_t* want = source.y.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) squares += (got[x] - want[x]) * (got[x] - want[x]);
      }
      double mse = std::max(squares / (static_cast<double>(width) * height), 1e-3);
      sum += 10 * std::log10(255.0 * 255.0 / mse);
      ++decoded;
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return decoded ? sum / decoded : 0;
}

// Codes the pictures over and over for a second of warm-up and `seconds`
// measured; empty `error` when the settings were taken.
Run code(const std::string& set, const std::vector<Picture>& pictures, int width, int height, int kbps, double seconds,
         std::string& error) {
  Run run;
  x265_param* p = x265_param_alloc();
  streaming::setLiveX265Param(p, width, height, kFps, kFps * 10);
  std::string pools = "8";
  bool own = true;
  for (size_t at = 0; at < set.size();) {
    size_t end = std::min(set.find(';', at), set.size());
    std::string item = set.substr(at, end - at);
    at = end + 1;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "pools") {
      pools = value;
    } else if (key == "abr") {
      own = false;
      p->rc.rateControlMode = X265_RC_ABR;
      p->rc.bitrate = kbps;
      p->rc.vbvMaxBitrate = kbps;
      p->rc.vbvBufferSize = kbps / 2;
    } else if (key == "own") {
      own = true;
    } else if (x265_param_parse(p, key.c_str(), value.empty() ? nullptr : value.c_str()) != 0) {
      error = "libx265 takes no " + item;
    }
  }
  streaming::FrameQpControl control(width, height);
  control.setTarget(kbps, kFps);
  if (own) p->rc.qp = control.nextQp(true);
  p->numaPools = pools.c_str();
  x265_encoder* encoder = error.empty() && x265_param_apply_profile(p, "main") == 0 ? x265_encoder_open(p) : nullptr;
  if (!encoder && error.empty()) error = "libx265 opens no encoder with " + set;
  if (!encoder) {
    x265_param_free(p);
    return run;
  }
  Stream stream;
  std::vector<double> qps;
  int sinceKeyframe = 0;
  auto start = Clock::now();
  auto measureFrom = start + std::chrono::seconds(1);
  auto stop = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  double cpuFrom = 0;
  bool measuring = false;
  auto next = start;
  for (int64_t n = 0; Clock::now() < stop; ++n) {
    std::this_thread::sleep_until(next);
    next += std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto t0 = Clock::now();
    if (!measuring && t0 >= measureFrom) {
      measuring = true;
      cpuFrom = bench::processSeconds();
    }
    const Picture& source = pictures[static_cast<size_t>(n) % pictures.size()];
    x265_picture in, out;
    x265_picture_init(p, &in);
    x265_picture_init(p, &out);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = const_cast<uint8_t*>(source.y.data());
    in.planes[1] = const_cast<uint8_t*>(source.u.data());
    in.planes[2] = const_cast<uint8_t*>(source.v.data());
    in.stride[0] = width;
    in.stride[1] = in.stride[2] = width / 2;
    in.pts = n;
    in.sliceType = n == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    int qp = own ? control.nextQp(n == 0 || sinceKeyframe >= p->keyframeMax) : 0;
    if (own) in.forceqp = qp + 1;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    int got = x265_encoder_encode(encoder, &nals, &count, &in, &out);
    auto t1 = Clock::now();
    if (t1 > next) next = t1;  // late frames are not made up for
    if (got <= 0 || count == 0) continue;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i) bytes.insert(bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    bool key = out.sliceType == X265_TYPE_IDR || out.sliceType == X265_TYPE_I;
    if (own) control.coded(bytes.size(), qp, key);
    sinceKeyframe = key ? 1 : sinceKeyframe + 1;
    if (measuring) {
      run.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      run.bytes.push_back(static_cast<double>(bytes.size()));
      run.keyframes += key ? 1 : 0;
      ++run.frames;
      if (own) qps.push_back(qp);
    }
    stream.emplace_back(out.pts, std::move(bytes));
  }
  run.cpu = bench::processSeconds() - cpuFrom;
  run.seconds = seconds;
  run.qp = percentile(qps, 0.5);
  x265_encoder_close(encoder);
  x265_param_free(p);
  run.psnr = lumaPsnr(stream, pictures, width, height);
  return run;
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bench::dropRealtimePriority();
  int width = 1920, height = 1080, kbps = 15000;
  double seconds = 6;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool valued = i + 1 < argc;
    if (arg == "--size" && valued) {
      std::sscanf(argv[++i], "%dx%d", &width, &height);
    } else if (arg == "--kbps" && valued) {
      kbps = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && valued) {
      seconds = std::atof(argv[++i]);
    } else {
      sets.push_back(arg);
    }
  }
  if (width < 64 || height < 64 || kbps <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: bench-display-x265 [--size WxH] [--kbps N] [--seconds S] [set...]\n");
    return 2;
  }
  if (sets.empty()) {
    const std::string lean = "pools=8;min-cu-size=32;rd=1";
    sets = {lean + ";abr", lean + ";own", lean + ";own;no-deblock"};
  }
  auto pictures = capture(width, height);
  std::printf("%dx%d, %d captured frames coded at %d fps, %d kbit/s, %.0f s a run after 1 s of warm-up; %s\n", width,
              height, kFrames, kFps, kbps, seconds, bench::loadAverage().c_str());
  struct Figures {
    std::vector<double> p50, p99, fps, cores, cpuMs, psnr, mbits;
  };
  std::map<std::string, Figures> figures;
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d (%s)\n", round, bench::loadAverage().c_str());
    for (const auto& set : sets) {
      std::string error;
      Run run = code(set, pictures, width, height, kbps, seconds, error);
      if (!error.empty()) {
        std::printf("  %-44s %s\n", set.c_str(), error.c_str());
        continue;
      }
      double fps = run.frames / run.seconds, cores = run.cpu / run.seconds;
      double cpuMs = run.frames ? run.cpu / run.frames * 1000 : 0, mbits = sum(run.bytes) * 8 / run.seconds / 1e6;
      std::printf(
          "  %-44s p50 %5.1f p99 %5.1f ms, %4.1f fps, %.2f cores, %4.1f ms a frame, PSNR %.2f dB, %5.1f Mbit/s, "
          "size p50 %3.0f max %3.0f KB, %d keyframes, QP p50 %.0f\n",
          set.c_str(), percentile(run.ms, 0.5), percentile(run.ms, 0.99), fps, cores, cpuMs, run.psnr, mbits,
          percentile(run.bytes, 0.5) / 1024, percentile(run.bytes, 1) / 1024, run.keyframes, run.qp);
      auto& f = figures[set];
      f.p50.push_back(percentile(run.ms, 0.5));
      f.p99.push_back(percentile(run.ms, 0.99));
      f.fps.push_back(fps);
      f.cores.push_back(cores);
      f.cpuMs.push_back(cpuMs);
      f.psnr.push_back(run.psnr);
      f.mbits.push_back(mbits);
    }
  }
  std::printf("\nmin / median / max of 3 rounds (%s); goals: p50 <= 16 ms, p99 <= 33 ms, >= 55 fps, <= 4 cores\n",
              bench::loadAverage().c_str());
  for (const auto& set : sets) {
    auto it = figures.find(set);
    if (it == figures.end()) continue;
    const auto& f = it->second;
    std::printf("%s\n  p50 ms %s  p99 ms %s  fps %s  cores %s\n  ms a frame %s  PSNR dB %s  Mbit/s %s\n", set.c_str(),
                spread(f.p50).c_str(), spread(f.p99).c_str(), spread(f.fps).c_str(), spread(f.cores).c_str(),
                spread(f.cpuMs).c_str(), spread(f.psnr).c_str(), spread(f.mbits).c_str());
  }
  return 0;
}
