#include "service/speech/wispr_flow_health.hpp"

#include <cstdio>

#include "service/speech/speech_catalog.hpp"

namespace ombrel::speech {

std::string secondsText(int64_t milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

WisprFlowHealth& WisprFlowHealth::shared() {
  static auto* health = new WisprFlowHealth();
  return *health;
}

void WisprFlowHealth::changed() { DesktopSpeechCatalog::shared().announceNow(); }

void WisprFlowHealth::recordSuccess(int64_t latencyMs, int64_t chars) {
  {
    std::lock_guard guard(lock_);
    state_.lastStatus = "Last dictation: " + secondsText(latencyMs) + " s (" + std::to_string(chars) + " chars)";
    state_.lastLatencyMs = latencyMs;
    state_.lastError.reset();
  }
  changed();
}

void WisprFlowHealth::recordFallback(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    state_.lastStatus = "Last dictation fell back to local speech";
    state_.lastError = reason;
  }
  changed();
}

void WisprFlowHealth::recordError(const std::string& message) {
  {
    std::lock_guard guard(lock_);
    state_.lastError = message;
  }
  changed();
}

bool WisprFlowHealth::beginTest() {
  {
    std::lock_guard guard(lock_);
    if (state_.testing) return false;
    state_.testing = true;
    state_.testResult = nlohmann::json{{"ok", false}, {"pending", true}, {"message", "Running Wispr Flow dictation test\u2026"}};
  }
  changed();
  return true;
}

void WisprFlowHealth::recordTest(bool ok, const std::string& message) {
  {
    std::lock_guard guard(lock_);
    state_.testResult = nlohmann::json{{"ok", ok}, {"pending", false}, {"message", message}};
    if (ok) {
      state_.lastStatus = message;
      state_.lastError.reset();
    } else {
      state_.lastError = message;
    }
  }
  changed();
}

void WisprFlowHealth::endTest() {
  {
    std::lock_guard guard(lock_);
    state_.testing = false;
  }
  changed();
}

WisprFlowHealth::Snapshot WisprFlowHealth::snapshot() {
  std::lock_guard guard(lock_);
  return state_;
}

}  // namespace ombrel::speech
