// Dictation frames on the main port (main_port_script.hpp): speech start,
// audio, finish and cancel with any ids, formats and order, the desktop app's
// speech actions and the desktop-settings speech operations, from every peer.
// A recognizer stands in for the system one: it takes the formats every
// recognizer takes, counts the audio it is fed, and reports that count as
// its text when it finishes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/core/fuzz/main_port_script.hpp"
#include "service/speech/speech_catalog.hpp"

using ombrel::service::Kind;
using ombrel::service::rawValue;
namespace speech = ombrel::speech;

namespace {

class CountingUtterance : public speech::SpeechUtterance {
 public:
  CountingUtterance(uint32_t id, speech::UpdateCallback onUpdate) : id_(id), onUpdate_(std::move(onUpdate)) {}
  uint32_t id() const override { return id_; }
  void feed(std::span<const uint8_t> audio) override { fed_ += audio.size(); }
  boost::asio::awaitable<void> finish() override {
    onUpdate_({std::to_string(fed_.load()) + " bytes", "", true});
    co_return;
  }
  boost::asio::awaitable<void> cancel() override { co_return; }

 private:
  uint32_t id_;
  speech::UpdateCallback onUpdate_;
  std::atomic<size_t> fed_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server's threads may still be at work at exit.
  static auto& script = *new ombrel::service::fuzzing::MainPortScript([](const std::filesystem::path&) {
    speech::DesktopSpeechCatalog::shared().setUtteranceStarterForTesting(
        [](uint32_t id, double rate, int channels, speech::UpdateCallback update) {
          speech::requireAcceptableFormat(rate, channels);
          return std::make_shared<CountingUtterance>(id, std::move(update));
        });
  });
  script.play(std::string_view(reinterpret_cast<const char*>(data), size), [](uint8_t kind) {
    return (kind >= rawValue(Kind::speechStart) && kind <= rawValue(Kind::speechCancel)) ||
           kind == rawValue(Kind::speechAction) || kind == rawValue(Kind::desktopSettingsRequest);
  });
  return 0;
}
