#include "wispr_flow.hpp"

#include <fstream>

namespace ombrel::speech {

namespace {
std::mutex checkLock;
std::function<bool()>& extensionCheck() {
  static std::function<bool()> check;
  return check;
}
}  // namespace

bool WisprFlow::installed() { return false; }

bool WisprFlow::hasConsent(const std::filesystem::path& linkDirectory) {
  std::ifstream in(linkDirectory / "speech-sharing-v1-wispr-flow");
  if (!in) return false;
  std::string text = trimmed(std::string((std::istreambuf_iterator<char>(in)), {}));
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  if (text.size() == 20 && text > "18446744073709551615") return false;
  return text.find_first_not_of('0') != std::string::npos;
}

boost::asio::awaitable<bool> WisprFlow::launch() { co_return false; }

void WisprFlow::runSelfTest(const std::filesystem::path&) {
  // Wispr Flow is not installed here: the test ends at once.
  WisprFlowHealth::shared().endTest();
}

void WisprFlow::setExtensionCheck(std::function<bool()> check) {
  std::lock_guard guard(checkLock);
  extensionCheck() = std::move(check);
}

nlohmann::json WisprFlow::status(const std::filesystem::path& linkDirectory) {
  std::function<bool()> check;
  {
    std::lock_guard guard(checkLock);
    check = extensionCheck();
  }
  return {{"extension_enabled", check ? check() : false},
          {"installed", installed()},
          {"running", false},
          {"consent", hasConsent(linkDirectory)},
          {"busy", false},
          {"testing", WisprFlowHealth::shared().testing()},
          {"audio_capture_ready", false}};
}

WisprFlowHealth& WisprFlowHealth::shared() {
  static auto* health = new WisprFlowHealth();
  return *health;
}

bool WisprFlowHealth::beginTest() {
  std::lock_guard guard(lock_);
  if (testing_) return false;
  testing_ = true;
  return true;
}

void WisprFlowHealth::endTest() {
  std::lock_guard guard(lock_);
  testing_ = false;
}

bool WisprFlowHealth::testing() {
  std::lock_guard guard(lock_);
  return testing_;
}

boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> WisprFlowUtterance::start(uint32_t, double, int, UpdateCallback,
                                                                                   ErrorCallback, ShadowStarter) {
  co_return nullptr;  // Wispr Flow is not installed on this computer
}

QuestMicrophone& QuestMicrophone::shared() {
  static auto* microphone = new QuestMicrophone();
  return *microphone;
}

bool QuestMicrophone::sweepOnce() { return false; }

}  // namespace ombrel::speech
