#include "display_services.hpp"

#include "common/log.hpp"
#include "platform/process_exit.hpp"

namespace ombrel::display {

void runDisplayService(uint16_t, uint16_t, const std::filesystem::path&) {
  log("display service: screen capture is not available on this computer");
  platform::exitProcess(1);
}

int32_t DisplaySelfTest::run(double, const nlohmann::json&) {
  log("display self test: screen capture is not available on this computer");
  return 1;
}

DisplayServiceClient::DisplayServiceClient(std::string name, uint16_t port, Video video, OnEvent onEvent)
    : name_(std::move(name)), port_(port), video_(std::move(video)), onEvent_(std::move(onEvent)),
      queue_(platform::makeQueue("ombrel.display.client")) {}

void DisplayServiceClient::handle(Bytes, std::optional<std::string> type) {
  auto self = shared_from_this();
  boost::asio::post(queue_, [self, type] {
    if (self->closed_) return;
    if (type == "start" || type == "resume") self->streaming_ = true;
    if (type == "stop") {
      self->streaming_ = false;
      return;
    }
    nlohmann::json error = {{"type", "error"},
                            {"code", "display_unavailable"},
                            {"message", "Display streaming is not available on this computer."}};
    std::string text = error.dump();
    self->onEvent_(Bytes(text.begin(), text.end()));
  });
}

void DisplayServiceClient::close() {
  auto self = shared_from_this();
  boost::asio::post(queue_, [self] {
    self->closed_ = true;
    self->streaming_ = false;
  });
}

std::mutex& KeyboardCapture::stateLock() {
  static auto* m = new std::mutex();
  return *m;
}

KeyboardCapture::State& KeyboardCapture::state() {
  static auto* s = new State();
  return *s;
}

std::shared_ptr<KeyboardCapture> KeyboardCapture::shared() {
  std::lock_guard guard(stateLock());
  if (auto existing = state().capture.lock()) return existing;
  static auto* keep = new std::shared_ptr<KeyboardCapture>(std::make_shared<KeyboardCapture>());
  state().capture = *keep;
  return *keep;
}

void KeyboardCapture::request(bool, const void*, Send) {
  // No keyboard grab on this platform yet: the request is not granted.
}

void KeyboardCapture::setGhostShortcut(std::optional<std::pair<uint16_t, uint8_t>> chord, const void* owner,
                                       std::function<void()> dismiss) {
  std::lock_guard guard(lock_);
  std::erase_if(shortcuts_, [owner](const Shortcut& s) { return s.owner == owner; });
  if (chord) shortcuts_.push_back({owner, *chord, std::move(dismiss)});
}

void KeyboardCapture::disconnected(const void* owner) {
  std::lock_guard guard(lock_);
  std::erase_if(shortcuts_, [owner](const Shortcut& s) { return s.owner == owner; });
}

void KeyboardCapture::stopNow() {
  std::lock_guard guard(stateLock());
  state().stopped = true;
}

}  // namespace ombrel::display
