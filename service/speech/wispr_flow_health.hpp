#pragma once
// How Wispr Flow has been doing: the last dictation's outcome, the last
// error and the self test's state and result. Kept in memory for the life of
// the process; every change is broadcast to the desktop app at once.
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace ombrel::speech {

class WisprFlowHealth {
 public:
  struct Snapshot {
    std::optional<std::string> lastStatus;
    std::optional<int64_t> lastLatencyMs;
    std::optional<std::string> lastError;
    bool testing = false;
    std::optional<nlohmann::json> testResult;  // {"ok", "pending", "message"}
  };

  static WisprFlowHealth& shared();

  void recordSuccess(int64_t latencyMs, int64_t chars);
  void recordFallback(const std::string& reason);
  void recordError(const std::string& message);
  // Marks a self test as running; false (and nothing changes) when one runs.
  bool beginTest();
  void recordTest(bool ok, const std::string& message);
  void endTest();

  Snapshot snapshot();
  bool testing() { return snapshot().testing; }

 private:
  void changed();
  std::mutex lock_;
  Snapshot state_;
};

// "4.2": milliseconds as seconds with one decimal.
std::string secondsText(int64_t milliseconds);

}  // namespace ombrel::speech
