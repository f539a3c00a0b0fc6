#pragma once
// Control of the outside dictation program Wispr Flow: whether it is
// installed, running and consented to, its version, launching it and sending
// it its commands. On this platform the program is the desktop entry that
// handles "wispr-flow://" links (x-scheme-handler/wispr-flow, found the way
// xdg-mime finds it); commands are opened with xdg-open, or run through the shell
// command in OMBREL_WISPR_FLOW_COMMAND when that is set.
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "service/speech/quest_microphone.hpp"
#include "service/speech/wispr_flow_health.hpp"
#include "service/speech/wispr_flow_utterance.hpp"

namespace ombrel::speech {

struct WisprFlow {
  static constexpr const char* kScheme = "wispr-flow://";
  static constexpr const char* kMimeType = "x-scheme-handler/wispr-flow";

  // OMBREL_WISPR_FLOW_COMMAND, unless unset or empty; read at every use.
  static std::optional<std::string> command();
  // The desktop entry that handles "wispr-flow://" links.
  static std::optional<std::filesystem::path> appURL();
  static bool installed();
  // X-AppImage-Version, else X-Version, of the desktop entry.
  static std::optional<std::string> version();
  // The command override is set, or a process runs the entry's program.
  static bool running();
  // Starts the program without raising it, unless it runs already (never a
  // second copy), and waits 5 s; whether it runs then. `cancelled` ends the
  // wait early (answer false, nothing logged).
  static boost::asio::awaitable<bool> launch(std::function<bool()> cancelled = {});
  // Sends one command ("start-hands-free", …): ok tells whether it was
  // accepted, output is the override command's standard output.
  static boost::asio::awaitable<std::pair<bool, std::string>> sendAsyncOutput(std::string command);
  // The consent receipt "speech-sharing-v1-wispr-flow" in the link directory
  // holds a whole number other than 0.
  static bool hasConsent(const std::filesystem::path& linkDirectory);
  // A sound server is there to carry the virtual microphone.
  static bool audioCaptureReady();
  // The Wispr Flow member of the speech status.
  static nlohmann::json status(const std::filesystem::path& linkDirectory);

  // Whether an installed desktop extension contributes the recognizer; set by
  // the service core, which reads the extensions.
  static void setExtensionCheck(std::function<bool()> check);
  static bool extensionEnabled();

  // Starts the self test (reading consent in `linkDirectory`) unless one runs;
  // returns at once.
  static void runSelfTest(const std::filesystem::path& linkDirectory);
  // The switch command that selects the virtual microphone.
  static std::string switchMicCommand();
};

}  // namespace ombrel::speech
