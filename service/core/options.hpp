#pragma once
// The service's command line.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/windows/window_selftest.hpp"

namespace ombrel::service {

using windows::WindowSelfTestOptions;

struct Options {
  uint16_t port = 7273;
  std::string locale = "en-US";
  std::optional<std::string> transcribe;
  std::optional<std::string> recognizer;
  // Holds the clipboard given on standard input until another program takes it.
  bool keepClipboard = false;
  uint16_t linkPort = 7274;
  uint16_t tmuxSyncPort = 7272;
  bool linkOnly = false;
  bool linkInfo = false;
  bool controlOnly = false;
  std::optional<bool> tmuxSync;
  std::string tmuxSyncScope;
  std::string terminalSession = "main";
  std::optional<std::string> terminalSocket;
  bool bluetooth = false;
  std::optional<std::string> pidFile;
  bool exitOnStdinClose = false;
  std::optional<int32_t> parentPid;
  std::string linkHost;
  std::optional<double> displaySelfTest;
  nlohmann::json displayStart = nlohmann::json::object();
  bool displayService = false;
  uint16_t displayPort = 7277;
  uint16_t displayLinkPort = 7278;
  std::optional<double> windowSelfTest;
  WindowSelfTestOptions windowTest;
  std::filesystem::path linkDirectory;
  // Not kept in the options proper: sets Client::displayWithoutRelay.
  bool displayWithoutRelay = false;

  // Defaults; `linkHost` is this machine's host name, `linkDirectory` the
  // link folder under the application data directory.
  Options();
};

extern const char* const kUsageText;

// What parsing decided.
struct ParseResult {
  enum class Action { run, help, unknownArgument } action = Action::run;
  Options options;
  std::string unknown;  // the offending word for unknownArgument
  // One log line for each option whose value was missing or malformed, with
  // what the option falls back to.
  std::vector<std::string> refused;
};

// Pure parser over the words after the program name.
ParseResult parseArguments(const std::vector<std::string>& arguments);

// Parses the process arguments; prints the usage text and exits 0 for help,
// prints "unknown argument WORD" on stderr and exits 2 for an unknown word.
// Logs each refused value.
Options parseOptions(int argc, char** argv);

}  // namespace ombrel::service
