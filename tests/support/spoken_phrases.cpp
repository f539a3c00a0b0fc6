#include "spoken_phrases.hpp"

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

namespace {
bool run(std::vector<std::string> arguments) {
  ChildProcess child({std::move(arguments), {}, false, {}});
  auto code = child.waitExit(std::chrono::seconds(60));
  return code && *code == 0;
}
}  // namespace

bool speakToWav(const std::string& text, const std::string& path, int rate, int channels) {
  std::string spoken = path + ".espeak.wav";
  if (!run({"/usr/bin/espeak-ng", "-v", "en-us", "-w", spoken, text})) return false;
  bool ok = run({"/usr/bin/sox", "-D", spoken, "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                 "-e", "signed-integer", path});
  std::remove(spoken.c_str());
  return ok;
}

std::vector<uint8_t> wavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // Walk the RIFF chunks to "data".
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | static_cast<uint32_t>(bytes[at + 7]) << 24;
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      size_t end = std::min(bytes.size(), at + 8 + size);
      return {bytes.begin() + static_cast<long>(at + 8), bytes.begin() + static_cast<long>(end)};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

void writeGrammar(const std::string& path, const std::vector<std::string>& phrases) {
  std::ofstream out(path);
  out << "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = ";
  for (size_t i = 0; i < phrases.size(); ++i) out << (i ? " | " : "") << phrases[i];
  out << ";\n";
}

void writeDictionary(const std::string& path, const std::vector<std::string>& phrases) {
  std::set<std::string> words;
  for (const auto& phrase : phrases) {
    std::istringstream in(phrase);
    for (std::string word; in >> word;) words.insert(word);
  }
  std::ifstream dictionary("/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict");
  std::ofstream out(path);
  for (std::string line; std::getline(dictionary, line);) {
    std::string head = line.substr(0, line.find(' '));
    std::string base = head.substr(0, head.find('('));
    if (words.count(base)) out << line << "\n";
  }
}

}  // namespace ombrel::testing
