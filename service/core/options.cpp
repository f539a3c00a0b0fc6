#include "options.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "common/log.hpp"
#include "common/paths.hpp"

namespace ombrel::service {

const char* const kUsageText =
    "usage: ombrel-desktop-service [--port 7273] [--locale en-US] [--transcribe FILE [--recognizer wispr-flow]] "
    "[--link-port 7274] [--link-only] [--control-only] [--tmux-sync|--no-terminals] [--tmux-sync-port 7272] "
    "[--terminal-session main] [--terminal-socket PATH] [--bluetooth] [--link-info] [--link-host HOST] "
    "[--link-directory PATH] [--exit-on-stdin-close] [--parent-pid PID] [--display-port 7277] "
    "[--display-service [--display-link-port 7278]] [--display-without-relay]";

namespace {

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

template <class T>
std::optional<T> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;  // an optional leading sign
  if (begin == end) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(value);
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<std::string> splitNonEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == separator) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

}  // namespace

Options::Options()
    : linkHost(hostName()),
      linkDirectory(applicationSupportDirectory() / "link") {}

ParseResult parseArguments(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  size_t i = 0;
  // A value the option could not take: what it falls back to goes into the log.
  auto refuse = [&](const std::string& option, const std::string& why, const std::string& fallback) {
    result.refused.push_back("options: " + option + " " + why + "; " + fallback);
  };
  // The value of a value option, or nullopt when it is the last word (which
  // ends parsing; `fallback` says what the option keeps).
  auto value = [&](const std::string& fallback) -> std::optional<std::string> {
    if (i + 1 >= args.size()) {
      refuse(args[i], "has no value", fallback);
      return std::nullopt;
    }
    ++i;
    return args[i];
  };
  auto malformed = [&](const std::string& option, const std::string& text, const std::string& kind,
                       const std::string& fallback) {
    refuse(option, "\"" + text + "\" is not " + kind, fallback);
  };
  auto keeping = [](auto number) { return "keeping " + std::to_string(number); };
  auto setPort = [&](uint16_t& field) -> bool {
    const std::string option = args[i];
    auto v = value(keeping(field));
    if (!v) return false;
    if (auto n = parseInteger<uint16_t>(*v))
      field = *n;
    else
      malformed(option, *v, "a port number (0-65535)", keeping(field));
    return true;
  };
  // An integer option whose bad or missing value gives `fallback`.
  auto integerOr = [&](int64_t fallback) -> std::optional<int64_t> {
    const std::string option = args[i];
    auto v = value("using " + std::to_string(fallback));
    if (!v) return std::nullopt;
    auto n = parseInteger<int64_t>(*v);
    if (!n) malformed(option, *v, "a whole number", "using " + std::to_string(fallback));
    return n.value_or(fallback);
  };
  auto secondsOr = [&](double fallback, const std::string& fallbackText) -> std::optional<double> {
    const std::string option = args[i];
    auto v = value("using " + fallbackText);
    if (!v) return std::nullopt;
    auto n = parseSeconds(*v);
    if (!n) malformed(option, *v, "a number of seconds", "using " + fallbackText);
    return n.value_or(fallback);
  };
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool keepGoing = true;
    if (word == "--port") {
      keepGoing = setPort(o.port);
    } else if (word == "--locale") {
      if (auto v = value("keeping " + o.locale)) o.locale = *v; else keepGoing = false;
    } else if (word == "--transcribe") {
      if (auto v = value("nothing is transcribed")) o.transcribe = *v; else { o.transcribe.reset(); keepGoing = false; }
    } else if (word == "--recognizer") {
      if (auto v = value("using the built-in recognizer")) o.recognizer = *v; else { o.recognizer.reset(); keepGoing = false; }
    } else if (word == "--keep-clipboard") {
      o.keepClipboard = true;
    } else if (word == "--link-port") {
      keepGoing = setPort(o.linkPort);
    } else if (word == "--tmux-sync-port" || word == "--bridge-port") {
      keepGoing = setPort(o.tmuxSyncPort);
    } else if (word == "--link-only") {
      o.linkOnly = true;
    } else if (word == "--link-info") {
      o.linkInfo = true;
    } else if (word == "--control-only") {
      o.controlOnly = true;
    } else if (word == "--tmux-sync") {
      o.tmuxSync = true;
    } else if (word == "--tmux-sync-scope") {
      if (auto v = value("using no scope")) o.tmuxSyncScope = *v; else { o.tmuxSyncScope.clear(); keepGoing = false; }
    } else if (word == "--no-terminals") {
      o.tmuxSync = false;
    } else if (word == "--terminal-session") {
      if (auto v = value("keeping " + o.terminalSession)) o.terminalSession = *v; else keepGoing = false;
    } else if (word == "--terminal-socket") {
      if (auto v = value("using terminal sync's own socket")) o.terminalSocket = *v; else { o.terminalSocket.reset(); keepGoing = false; }
    } else if (word == "--terminal-backend") {
      if (!value("it is ignored")) keepGoing = false;
    } else if (word == "--bluetooth") {
      o.bluetooth = true;
    } else if (word == "--link-pid-file") {
      if (auto v = value("no pid file is written")) o.pidFile = *v; else { o.pidFile.reset(); keepGoing = false; }
    } else if (word == "--exit-on-stdin-close") {
      o.exitOnStdinClose = true;
    } else if (word == "--parent-pid") {
      auto v = value("no parent process is watched");
      o.parentPid = v ? parseInteger<int32_t>(*v) : std::nullopt;
      if (v && !o.parentPid) malformed(word, *v, "a process id", "no parent process is watched");
      keepGoing = v.has_value();
    } else if (word == "--link-host") {
      if (auto v = value("keeping " + o.linkHost)) o.linkHost = *v; else keepGoing = false;
    } else if (word == "--display-selftest") {
      auto n = secondsOr(3.0, "3 seconds");
      o.displaySelfTest = n.value_or(3.0);
      keepGoing = n.has_value();
    } else if (word == "--display-codecs") {
      auto v = value("using an empty codec list");
      o.displayStart["codecs"] = v ? splitNonEmpty(*v, ',') : std::vector<std::string>{};
      keepGoing = v.has_value();
    } else if (word == "--display-max-width") {
      auto n = integerOr(2560);
      o.displayStart["max_width"] = n.value_or(2560);
      keepGoing = n.has_value();
    } else if (word == "--display-service") {
      o.displayService = true;
    } else if (word == "--display-port") {
      keepGoing = setPort(o.displayPort);
    } else if (word == "--display-link-port") {
      keepGoing = setPort(o.displayLinkPort);
    } else if (word == "--display-without-relay") {
      o.displayWithoutRelay = true;
    } else if (word == "--window-selftest") {
      auto n = secondsOr(4.0, "4 seconds");
      o.windowSelfTest = n.value_or(4.0);
      keepGoing = n.has_value();
    } else if (word == "--window-count") {
      auto n = integerOr(2);
      o.windowTest.count = n.value_or(2);
      keepGoing = n.has_value();
    } else if (word == "--window-size") {
      const std::string kept =
          "keeping " + std::to_string(o.windowTest.width) + "x" + std::to_string(o.windowTest.height);
      auto v = value(kept);
      if (v) {
        std::vector<int64_t> numbers;
        for (auto& piece : splitNonEmpty(*v, 'x'))
          if (auto n = parseInteger<int64_t>(piece)) numbers.push_back(*n);
        if (numbers.size() == 2) {
          o.windowTest.width = numbers[0];
          o.windowTest.height = numbers[1];
        } else {
          malformed(word, *v, "a size WIDTHxHEIGHT", kept);
        }
      }
      keepGoing = v.has_value();
    } else if (word == "--window-fps") {
      auto n = integerOr(60);
      o.windowTest.fps = n.value_or(60);
      keepGoing = n.has_value();
    } else if (word == "--window-unfocused-fps") {
      auto v = value("unfocused windows keep the focused rate");
      o.windowTest.unfocusedFps = v ? parseInteger<int64_t>(*v) : std::nullopt;
      if (v && !o.windowTest.unfocusedFps)
        malformed(word, *v, "a whole number", "unfocused windows keep the focused rate");
      keepGoing = v.has_value();
    } else if (word == "--window-still") {
      o.windowTest.still = true;
    } else if (word == "--window-real") {
      o.windowTest.real = true;
    } else if (word == "--window-codecs") {
      auto v = value("using an empty codec list");
      o.windowTest.codecs = v ? splitNonEmpty(*v, ',') : std::vector<std::string>{};
      keepGoing = v.has_value();
    } else if (word == "--link-directory") {
      auto v = value("keeping " + o.linkDirectory.string());
      if (v) o.linkDirectory = std::filesystem::absolute(*v);
      keepGoing = v.has_value();
    } else if (word == "-h" || word == "--help") {
      result.action = ParseResult::Action::help;
      return result;
    } else {
      result.action = ParseResult::Action::unknownArgument;
      result.unknown = word;
      return result;
    }
    if (!keepGoing) break;
  }
  return result;
}

Options parseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = parseArguments(args);
  switch (result.action) {
    case ParseResult::Action::help:
      std::fputs(kUsageText, stdout);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      std::exit(0);
    case ParseResult::Action::unknownArgument:
      std::fprintf(stderr, "unknown argument %s\n", result.unknown.c_str());
      std::fflush(stderr);
      std::exit(2);
    case ParseResult::Action::run:
      break;
  }
  for (const auto& line : result.refused) log(line);
  return result.options;
}

}  // namespace ombrel::service
