#include "tests/support/wispr_flow_home.hpp"

#include <filesystem>
#include <fstream>

#include "tests/support/build_paths.hpp"
#include "tests/support/spoken_phrases.hpp"

namespace ombrel::testing {

WisprFlowHome prepareWisprFlowHome(const std::string& home, const std::string& phrase, const std::string& display) {
  WisprFlowHome result;
  result.grammar = home + "/phrases.gram";
  const std::string testGrammar = home + "/selftest.gram";
  result.dictionary = home + "/phrases.dict";
  writeGrammar(result.grammar, {phrase});
  // The program also knows the self test's phrase, with words of its own dictionary.
  writeGrammar(testGrammar, {kWisprFlowSelfTestPhrase});
  writeDictionary(result.dictionary, {phrase, kWisprFlowSelfTestPhrase});
  std::ofstream(result.dictionary, std::ios::app) << "ombrel AA M B R AH L\nombrel(2) AO M B R EH L\nwispr W IH S P ER\n";
  result.wav = home + "/phrase.wav";
  if (!speakToWav(phrase, result.wav)) result.wav.clear();
  for (const char* folder : {"/wispr", "/data/applications", "/extensions/wispr", "/link"})
    std::filesystem::create_directories(home + folder);
  std::ofstream(home + "/extensions/wispr/package.json") << R"({"contributes":{"speechRecognizers":["wispr-flow"]}})";
  std::ofstream(home + "/link/speech-sharing-v1-wispr-flow") << "1712345678\n";
  result.environment = {{"DISPLAY", display},
                        {"XDG_DATA_DIRS", home + "/none"},
                        {"OMBREL_EXTENSIONS_DIRECTORY", home + "/extensions"},
                        {"OMBREL_SPEECH_GRAMMAR", result.grammar},
                        {"FAKE_WISPR_FLOW_DIR", home + "/wispr"},
                        {"FAKE_WISPR_FLOW_DICTIONARY", result.dictionary},
                        {"FAKE_WISPR_FLOW_GRAMMAR", result.grammar + ":" + testGrammar}};
  return result;
}

std::string privateWisprFlowProgram(const std::string& folder) {
  std::string copy = folder + "/fake-wispr-flow";
  std::filesystem::copy_file(std::string(OMBREL_BIN_DIR) + "/fake-wispr-flow", copy,
                             std::filesystem::copy_options::overwrite_existing);
  return copy;
}

std::string installWisprFlowProgram(const std::string& home) {
  std::filesystem::create_directories(home + "/wispr");
  std::filesystem::create_directories(home + "/data/applications");
  std::string program = privateWisprFlowProgram(home + "/wispr");
  std::ofstream(home + "/data/applications/wispr-flow.desktop")
      << "[Desktop Entry]\nType=Application\nName=Wispr Flow\nExec=" << program
      << " %u\nMimeType=x-scheme-handler/wispr-flow;\n";
  return program;
}

}  // namespace ombrel::testing
