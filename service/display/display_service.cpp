#include "display_service.hpp"

#include "service/display/capture_source.hpp"
#include "service/display/display_selftest.hpp"

#include "common/log.hpp"
#include "platform/process_exit.hpp"

namespace ombrel::display {

void runDisplayService(uint16_t, uint16_t, const std::filesystem::path&) {
  log("display service: screen capture is not available on this computer");
  platform::exitProcess(1);
}

int32_t DisplaySelfTest::run(double seconds, const nlohmann::json& options) {
  DisplaySession::Parts parts;
  parts.makeSource = displayCaptureSource();
  return DisplayStreamSelfTest::create(parts)->run(seconds, options);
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

}  // namespace ombrel::display
