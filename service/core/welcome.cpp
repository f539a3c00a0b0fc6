// The welcome: the service's capabilities and the state of speech recognition.
#include "service/core/client.hpp"
#include "service/core/desktop_extension_provider.hpp"

namespace ombrel::service {

void Client::welcome(uint32_t id) {
  auto engine = speech_->value();
  auto& catalog = speech::DesktopSpeechCatalog::shared();
  speech::DesktopSpeechModel active;
  {
    std::lock_guard guard(catalog.lock);
    active = catalog.activeModelValue;
  }
  bool wisprInstalled = speech::WisprFlow::installed();
  bool wisprEnabled =
      DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", DesktopExtensionProvider::directory()) &&
      speech::WisprFlow::hasConsent(linkDirectory_);
  bool ready = catalog.isAnyLocalSpeechReady(engine) || (engine && engine->ready());
  nlohmann::json body = {
      {"service", "ombrel-mac"},
      {"protocol", 1},
      {"locale", engine ? engine->locale() : speech_->localeValue()},
      {"ready", ready},
      {"terminal_control", true},
      {"settings", true},
      {"display", true},
      {"display_usb", true},
      {"display_keys", true},
      {"display_windows", true},
      {"orca_projects", true},
      {"cast", true},
      {"cast_video", true},
      {"local_speech", true},
      {"settings_set_result", true},
      {"speech_model", active.id},
      {"speech_model_name", active.name},
      {"wispr_flow_installed", wisprInstalled},
      {"wispr_flow_enabled", wisprEnabled},
      {"wispr_flow_available", wisprInstalled && wisprEnabled},
      {"terminal_backend", "tmux"},
      {"keyboard_capture", true},
  };
  send(Kind::welcome, id, jsonBody(body));
}

}  // namespace ombrel::service
