#pragma once
// The closed list of speech models the service offers: the built-in system
// recognizer and six on-device models fetched from the model hub, where their
// files live and whether they are installed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::speech {

struct DesktopSpeechModel {
  std::string id;
  std::string name;
  std::string family;
  std::string languages;  // the built-in model's is filled in with the locale
  int sizeMb = 0;
  std::string detail;
  bool recommended = false;
  bool builtin = false;

  bool operator==(const DesktopSpeechModel& other) const { return id == other.id; }
};

// The seven models, built-in first, in the order the status lists them.
const std::vector<DesktopSpeechModel>& desktopSpeechModels();
const DesktopSpeechModel& appleSpeechModel();
// Exact, case-sensitive lookup; none for any other text.
const DesktopSpeechModel* findSpeechModel(const std::string& id);

// ${XDG_DATA_HOME:-~/.local/share}/dev.brevant.ombrel.speech/Models
std::filesystem::path speechModelsRoot();
// Where a model's files live; none for the built-in model.
std::optional<std::filesystem::path> cacheDirectory(const DesktopSpeechModel& model);
// The built-in model always is; another when its verified files are complete.
bool isInstalledOnDisk(const DesktopSpeechModel& model);

// The transcription language of the multilingual model for a locale: one of
// its fourteen languages, English for anything else.
std::string cohereLanguage(const std::string& localeIdentifier);

}  // namespace ombrel::speech
