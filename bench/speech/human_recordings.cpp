#include "human_recordings.hpp"

#include <sndfile.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ombrel::bench {

const std::vector<std::string> kHumanRecordingSources = {
    "librivox:  test/data/librivox/*.wav, passages of Sense and Sensibility read for LibriVox; references in "
    "test/data/librivox/transcription",
    "cards:     test/data/cards/*.wav, card names; references in test/data/cards/cards.transcription",
    "goforward: test/data/goforward.raw (headerless 16 kHz 16-bit); reference \"go forward ten meters\", as the "
    "source's unit tests expect it",
};

namespace {

std::vector<int16_t> readAudio(const std::string& path) {
  std::vector<int16_t> samples;
  if (path.ends_with(".raw")) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return samples;
  if (info.samplerate == 16000 && info.channels == 1) {
    samples.resize(static_cast<size_t>(info.frames));
    samples.resize(static_cast<size_t>(sf_read_short(file, samples.data(), info.frames)));
  }
  sf_close(file);
  return samples;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  auto written = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return written == static_cast<sf_count_t>(samples.size());
}

// "<s> words </s> (id)" lines of a transcription file, each naming id.wav.
void readTranscription(const std::string& data, const std::string& set, const std::string& file,
                       std::vector<HumanRecording>& into) {
  std::ifstream in(data + "/" + set + "/" + file);
  for (std::string line; std::getline(in, line);) {
    auto open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = set + "/" + line.substr(open + 1, close - open - 1) + ".wav";
    into.push_back({set, name, line.substr(0, open), "", readAudio(data + "/" + name)});
  }
}

}  // namespace

std::vector<HumanRecording> fetchHumanRecordings(const std::string& folder) {
  std::string command = "cd '" + folder + "' && apt-get source -qq --download-only pocketsphinx >/dev/null 2>&1 && "
                        "tar xzf pocketsphinx_*.orig.tar.gz --wildcards '*/test/data/librivox/*' "
                        "'*/test/data/cards/*' '*/test/data/goforward.raw' && mv pocketsphinx-*/test/data data";
  std::vector<HumanRecording> recordings;
  if (std::system(command.c_str()) != 0) return recordings;
  std::string data = folder + "/data";
  readTranscription(data, "librivox", "transcription", recordings);
  readTranscription(data, "cards", "cards.transcription", recordings);
  recordings.push_back({"goforward", "goforward.raw", "go forward ten meters", "", readAudio(data + "/goforward.raw")});
  std::filesystem::create_directories(folder + "/wav");
  std::vector<HumanRecording> written;
  for (auto& recording : recordings) {
    if (recording.samples.empty()) continue;
    std::string base = recording.name.substr(0, recording.name.rfind('.'));
    for (auto& c : base)
      if (c == '/') c = '-';
    recording.wav = folder + "/wav/" + base + ".wav";
    if (writeWav(recording.wav, recording.samples)) written.push_back(std::move(recording));
  }
  return written;
}

}  // namespace ombrel::bench
