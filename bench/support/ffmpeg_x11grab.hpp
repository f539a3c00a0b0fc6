#pragma once
// The display benchmarks' peer: FFmpeg's x11grab + libx264 (ultrafast,
// zerolatency) on the same screen. x11grab stamps each picture with the wall
// clock (microseconds) just before it takes the screen; with the source's time
// base kept to the output (-copyts, -enc_time_base -1) and one line per packet
// flushed at once (framecrc, -flush_packets 1), the time from taking the screen
// to the encoded packet is the arrival time of a packet's line minus its stamp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrel::bench {

struct FfmpegRun {
  std::vector<double> latencyMs;  // taking the screen to the encoded packet, per packet after the warm-up
  double fps = 0;                 // packets a second after the warm-up
  double cores = 0;               // CPU of the FFmpeg process over its whole run
};

// Runs FFmpeg on `display` for `seconds` after `warmup` seconds; nullopt when it
// does not start or prints nothing.
inline std::optional<FfmpegRun> runFfmpegX11grab(const std::string& display, int width, int height, double seconds,
                                                 int kbps = 12000, double warmup = 1.5) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::string size = std::to_string(width) + "x" + std::to_string(height), rate = std::to_string(kbps) + "k",
              buffer = std::to_string(kbps / 2) + "k";
  std::vector<std::string> arguments{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab",
                                     "-framerate", "60", "-video_size", size, "-draw_mouse", "1", "-i", display,
                                     "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                     "-pix_fmt", "yuv420p", "-b:v", rate, "-maxrate", rate, "-bufsize", buffer,
                                     "-enc_time_base:v", "-1", "-copyts", "-flush_packets", "1", "-f", "framecrc",
                                     "pipe:1"};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  FfmpegRun run;
  auto started = std::chrono::steady_clock::now();
  auto measureFrom = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(warmup));
  auto end = measureFrom + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::thread stopper([pid, end] {
    std::this_thread::sleep_until(end);
    ::kill(pid, SIGINT);
  });
  std::string pending;
  char chunk[4096];
  size_t counted = 0;
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    auto arrived = std::chrono::steady_clock::now();
    double wallUs =
        std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t line; (line = pending.find('\n')) != std::string::npos; pending.erase(0, line + 1)) {
      if (pending[0] == '#' || arrived < measureFrom || arrived > end) continue;
      // "stream, dts, pts, duration, size, crc"
      std::istringstream fields(pending.substr(0, line));
      std::string stream, dts, pts;
      if (!std::getline(fields, stream, ',') || !std::getline(fields, dts, ',') || !std::getline(fields, pts, ','))
        continue;
      double stamp = std::atof(pts.c_str());
      run.latencyMs.push_back((wallUs - stamp) / 1000.0);
      ++counted;
    }
  }
  stopper.join();
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cores = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6) /
              elapsed;
  run.fps = static_cast<double>(counted) / seconds;
  if (counted == 0) return std::nullopt;
  return run;
}

}  // namespace ombrel::bench
