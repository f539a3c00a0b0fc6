/*
 * Keeps one fixed table of speech models and answers questions about it: lookup by id, folder on
 * disk, installed or not. The built-in model has no folder and counts as installed, while the
 * others get a folder named by their id, whose contents SpeechPackage judges. The table is built
 * on first use and does not change afterwards, so the references and pointers handed out stay
 * valid while the program runs.
 */
#include "speech_models.hpp"

#include <algorithm>
#include <cctype>

#include "common/paths.hpp"
#include "service/speech/speech_package.hpp"

namespace ombrel::speech {

const std::vector<DesktopSpeechModel>& desktopSpeechModels() {
  static const std::vector<DesktopSpeechModel> models = {
      {"apple-speech", "Pocketsphinx (Built-in)", "CMU Sphinx", "System locale", 0,
       "Built into Ombrel Desktop with instant live streaming and no download.", false, true},
      {"parakeet-ultra", "Parakeet Ultra", "NVIDIA Parakeet", "25 European languages", 595,
       "Best balance of accuracy and speed (~150x real-time, 2.1% WER).", true, false},
      {"bark-3-clean", "Bark 3.0 Clean", "Bark / Parakeet", "English", 410,
       "English dictation tuned to remove filler words (um, uh), false starts and repetitions offline.", false, false},
      {"parakeet-redux", "Parakeet Redux (Compact)", "NVIDIA Parakeet", "25 European languages", 220,
       "Compact 2-bit quantized multilingual Parakeet model for low disk and memory use.", false, false},
      {"parakeet-v2", "Parakeet TDT v2", "NVIDIA Parakeet", "English", 595,
       "English-only NVIDIA Parakeet TDT optimized for maximum recall on technical terms.", false, false},
      {"sensevoice-small", "SenseVoice Small", "FunAudioLLM", "Chinese, English, Japanese, Korean, Cantonese", 240,
       "Compact model with strong CJK (Chinese/Japanese/Korean) and English accuracy.", false, false},
      {"cohere-transcribe", "Cohere Transcribe", "Cohere",
       "14 languages (EN, FR, DE, ES, IT, PT, NL, PL, EL, AR, JA, ZH, KO, VI)", 1800,
       "High-accuracy 14-language Conformer model.", false, false},
  };
  return models;
}

// Relies on the built-in entry standing first in the table; another entry put before it would be
// returned here instead.
const DesktopSpeechModel& appleSpeechModel() { return desktopSpeechModels().front(); }

const DesktopSpeechModel* findSpeechModel(const std::string& id) {
  for (const auto& model : desktopSpeechModels())
    if (model.id == id) return &model;
  return nullptr;
}

std::filesystem::path speechModelsRoot() {
  return applicationSupportDirectory().parent_path() / "dev.brevant.ombrel.speech" / "Models";
}

std::optional<std::filesystem::path> cacheDirectory(const DesktopSpeechModel& model) {
  if (model.builtin) return std::nullopt;
  // The id doubles as the folder name, so changing an id in the table orphans files already
  // downloaded under the old one.
  return speechModelsRoot() / model.id;
}

bool isInstalledOnDisk(const DesktopSpeechModel& model) {
  if (model.builtin) return true;
  auto directory = cacheDirectory(model);
  return directory && SpeechPackage::filesPresent(*directory);
}

std::string cohereLanguage(const std::string& localeIdentifier) {
  std::string code;
  for (char c : localeIdentifier) {
    // Only the part before the first separator counts, in lower case: "pt_BR" gives "pt", and
    // "ZH-Hant" gives "zh".
    if (c == '-' || c == '_') break;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::vector<std::string> languages = {"en", "fr", "de", "es", "it", "pt", "nl",
                                                     "pl", "el", "ar", "ja", "zh", "vi", "ko"};
  // "sv-SE" gives "sv", which is not listed, so the result is "en"; an empty locale ends the same
  // way.
  return std::find(languages.begin(), languages.end(), code) != languages.end() ? code : "en";
}

}  // namespace ombrel::speech
