#pragma once
// A home folder in which the real service dictates through the stand-in
// Wispr Flow program (tests/fake-wispr-flow): the phrase spoken into a WAV
// file, the grammars and dictionary the program and the built-in recognizer
// hear it with, an enabled extension that contributes the recognizer, the
// dictation consent, and the program registered as the handler of
// "wispr-flow://" links.
#include <map>
#include <string>

namespace ombrel::testing {

// The phrase the service's self test of Wispr Flow speaks.
inline const std::string kWisprFlowSelfTestPhrase = "testing ombrel with wispr flow";

struct WisprFlowHome {
  std::string grammar;     // the dictated phrase alone: the built-in recognizer's grammar
  std::string dictionary;  // the program's pronunciation dictionary
  std::string wav;         // the dictated phrase, spoken
  // What the service's environment adds (with the sound server's and the
  // X display's): the extensions folder, the grammar, the program's folders.
  std::map<std::string, std::string> environment;
};

// Lays out `home` for dictating `phrase` on the X display `display`; the
// program itself is not registered yet. An empty `wav` means the phrase could
// not be spoken (espeak-ng or sox failed).
WisprFlowHome prepareWisprFlowHome(const std::string& home, const std::string& phrase, const std::string& display);

// Registers a private copy of the stand-in program as the handler of
// "wispr-flow://" links in `home`'s data folder ("running" means some process
// runs the entry's program, so tests side by side must not share one), and
// returns the copy's path. The program keeps its state in `home`/wispr.
std::string installWisprFlowProgram(const std::string& home);

// A private copy of the stand-in program in `folder`.
std::string privateWisprFlowProgram(const std::string& folder);

}  // namespace ombrel::testing
