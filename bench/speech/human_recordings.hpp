#pragma once
// Recorded human speech with what is said in it: the test speech of
// pocketsphinx's Debian source package (no binary package ships it), fetched
// with `apt-get source pocketsphinx` (scripts/setup.sh enables the source
// packages) and written out as 16 kHz mono 16-bit WAV files.
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::bench {

struct HumanRecording {
  std::string set;   // "librivox", "cards" or "goforward"
  std::string name;  // the file in the source package's test/data folder
  std::string reference;  // what is said, as the source package writes it
  std::string wav;        // the recording as a WAV file
  std::vector<int16_t> samples;
  double seconds() const { return static_cast<double>(samples.size()) / 16000; }
};

// The recording sets and where their references come from, one line each.
extern const std::vector<std::string> kHumanRecordingSources;

// Fetches the source package into `folder` and returns its recordings (none
// when it cannot be fetched): the five LibriVox passages, the five card
// names and "go forward ten meters".
std::vector<HumanRecording> fetchHumanRecordings(const std::string& folder);

}  // namespace ombrel::bench
