#include "speech_services.hpp"

#include <chrono>

namespace ombrel::speech {

const std::vector<DesktopSpeechModel>& desktopSpeechModels() {
  static const std::vector<DesktopSpeechModel> models = {
      {"apple-speech", "Apple Speech (Built-in)"},   {"parakeet-ultra", "Parakeet Ultra"},
      {"bark-3-clean", "Bark 3.0 Clean"},            {"parakeet-redux", "Parakeet Redux (Compact)"},
      {"parakeet-v2", "Parakeet TDT v2"},            {"sensevoice-small", "SenseVoice Small"},
      {"cohere-transcribe", "Cohere Transcribe"},
  };
  return models;
}

std::shared_ptr<SpeechEngine> SpeechEngine::make(const std::string&) { throw SpeechError::unavailable(); }

void SpeechEngine::prepare() { throw SpeechError::unavailable(); }

DesktopSpeechCatalog& DesktopSpeechCatalog::shared() {
  static auto* catalog = new DesktopSpeechCatalog();
  return *catalog;
}

DesktopSpeechCatalog::DesktopSpeechCatalog() : activeModelValue(desktopSpeechModels().front()) {}

void DesktopSpeechCatalog::preloadSelectedModel() {
  // Only the built-in model exists here; nothing to load.
}

bool DesktopSpeechCatalog::isAnyLocalSpeechReady(const std::shared_ptr<SpeechEngine>&) {
  std::lock_guard guard(lock);
  return false;
}

nlohmann::json DesktopSpeechCatalog::statusSnapshot(const std::shared_ptr<SpeechEngine>& appleEngine,
                                                    const std::string& locale, const std::filesystem::path&) {
  DesktopSpeechModel active;
  {
    std::lock_guard guard(lock);
    active = activeModelValue;
  }
  bool appleReady = appleEngine && appleEngine->ready();
  std::string appleLocale = appleEngine ? appleEngine->locale() : locale;
  nlohmann::json models = nlohmann::json::array();
  for (const auto& model : desktopSpeechModels()) {
    bool builtin = model.id == "apple-speech";
    bool installed = builtin && appleReady;
    bool isActive = model.id == active.id;
    bool loaded = builtin && appleReady;
    std::string phase = (isActive && loaded) ? "ready" : installed ? "installed" : "available";
    models.push_back({{"id", model.id},
                      {"name", model.name},
                      {"family", ""},
                      {"languages", builtin ? "System locale (" + appleLocale + ")" : ""},
                      {"size_mb", 0},
                      {"detail", ""},
                      {"recommended", model.id == "parakeet-ultra"},
                      {"builtin", builtin},
                      {"installed", installed},
                      {"active", isActive},
                      {"loaded", loaded},
                      {"downloading", false},
                      {"loading", false},
                      {"progress", installed ? 1.0 : 0.0},
                      {"phase", phase}});
  }
  nlohmann::json loadedModel = nullptr;
  if (active.id == "apple-speech" && appleReady) loadedModel = "apple-speech";
  return {{"active_model", active.id},
          {"active_model_name", active.name},
          {"loaded_model", loadedModel},
          {"apple_speech_ready", appleReady},
          {"apple_speech_locale", appleLocale},
          {"models", models},
          {"wispr_flow", {{"installed", false}}}};
}

void DesktopSpeechCatalog::notifyStatusChanged(bool throttled) {
  std::function<void()> call;
  {
    std::lock_guard guard(lock);
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (throttled && now - lastBroadcast_ < 0.15) return;
    lastBroadcast_ = now;
    call = listener;
  }
  if (call) call();
}

QuestMicrophone& QuestMicrophone::shared() {
  static auto* microphone = new QuestMicrophone();
  return *microphone;
}

bool QuestMicrophone::sweepOnce() { return false; }

}  // namespace ombrel::speech
