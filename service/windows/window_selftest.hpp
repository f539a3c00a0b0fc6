#pragma once
// Window sharing checked end to end in one process, without a headset: a
// window share session whose messages come here, a receiving peer connection
// that answers its offers, test windows (or real ones) opened, one replaced
// partway, frames counted per window, statistics of both ends, one JSON
// report line on standard output. Exit codes: 0 passed, 1 failed checks or no
// windows, 2 a failure the session reported, 3 that failure was
// "screen_recording".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrel::windows {

class WindowShareSession;

struct WindowSelfTestOptions {
  double seconds = 4.0;
  int64_t count = 2;
  int64_t width = 1280;
  int64_t height = 800;
  int64_t fps = 60;
  std::optional<int64_t> unfocusedFps;
  bool still = false;
  bool real = false;
  std::optional<std::vector<std::string>> codecs;
};

class WindowSelfTest : public std::enable_shared_from_this<WindowSelfTest> {
 public:
  explicit WindowSelfTest(WindowSelfTestOptions options) : options_(std::move(options)) {}
  // Runs the test (blocking) and gives the exit code; the report is printed.
  int32_t run();
  // Builds the report (what run() prints) and its exit code.
  std::pair<nlohmann::json, int32_t> runReport();
  // The list entry that shares through the desktop's portal, on a Wayland
  // desktop whose portal shares windows or screens.
  static std::optional<uint32_t> portalShareEntry();
  // User plus system CPU seconds of this process so far.
  static double cpuSeconds();

 private:
  struct State;
  void receive(const nlohmann::json& message);
  void answerOffer(const nlohmann::json& message);
  void record(const std::string& code, const std::string& message);
  nlohmann::json opening(nlohmann::json message) const;

  WindowSelfTestOptions options_;
  std::shared_ptr<WindowShareSession> session_;
  std::mutex lock_;
  std::shared_ptr<streaming::PeerConnection> peer_;
  int64_t peerNumber_ = -1;
  std::map<std::string, uint32_t> tracks_;
  std::set<uint32_t> counters_;  // windows announced at some point
  std::set<uint32_t> open_;
  std::set<uint32_t> closed_;
  int64_t offers_ = 0;
  std::optional<std::pair<std::string, std::string>> failure_;
};

}  // namespace ombrel::windows
