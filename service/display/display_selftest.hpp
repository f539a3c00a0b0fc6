#pragma once
// The display streaming chain checked without a headset: a display session of
// its own, answered by a receiving peer in this process, candidates exchanged
// in memory, the signalling link detached partway (the stream must go on over
// its data channel), then stopped through that channel. One JSON report line
// on standard output; the exit code says how it went.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/webrtc/peer_connection.hpp"
#include "service/display/display_session.hpp"

namespace ombrel::display {

class DisplayStreamSelfTest : public std::enable_shared_from_this<DisplayStreamSelfTest> {
 public:
  // Exit codes.
  static constexpr int32_t kOk = 0, kNotOk = 1, kFailure = 2, kNoPermission = 3;

  static std::shared_ptr<DisplayStreamSelfTest> create(DisplaySession::Parts parts);
  // Runs for `seconds` with the start options; prints the report; returns the exit code.
  int32_t run(double seconds, const nlohmann::json& options);
  // The report of the last run.
  const nlohmann::json& report() const { return report_; }

 private:
  explicit DisplayStreamSelfTest(DisplaySession::Parts parts) : parts_(std::move(parts)) {}
  void receive(const nlohmann::json& message);
  void recordFailure(std::string code, std::string message);
  void sendToSession(nlohmann::json message);

  DisplaySession::Parts parts_;
  std::mutex lock_;
  std::optional<std::pair<std::string, std::string>> failure_;
  std::shared_ptr<streaming::DataChannel> channel_;
  bool ended_ = false;
  std::shared_ptr<streaming::PeerConnection> peer_;
  std::shared_ptr<DisplaySession> session_;
  nlohmann::json report_;
};

}  // namespace ombrel::display
