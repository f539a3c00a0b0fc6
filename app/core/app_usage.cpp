#include "app/core/app_usage.hpp"

#include <algorithm>

namespace ombrel_desktop {

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
}

std::string usage_text(const std::string& service) {
  return "usage: ombrel-desktop [OPTION...] [ombrel-streamer://install?...]\n"
         "       ombrel-desktop --terminal ID|current COMMAND...\n"
         "       ombrel-desktop --extension-package FOLDER PACKAGE\n"
         "       ombrel-desktop --extension-install PACKAGE FOLDER\n"
         "       ombrel-desktop --extension-resolve FOLDER APP-ID INPUT\n"
         "\n"
         "Without a mode it is the tray app: it starts and watches the service's main instance and its\n"
         "display-streaming instance. A second start hands its install links to the app that runs.\n"
         "\n"
         "Options the app reads:\n"
         "  --port PORT               the main instance's port, which the app connects to (7273)\n"
         "  --link-directory PATH     the link folder of both instances (<data>/link)\n"
         "  --display-port PORT       the display-streaming instance's port (7277)\n"
         "  --display-link-port PORT  the display-streaming instance's link port (7278)\n"
         "  --no-display-service      no display-streaming instance\n"
         "  --no-terminals            the main instance runs without terminal sync\n"
         "  -h, --help                this help; nothing is started or changed\n"
         "\n"
         "Terminal commands (--terminal ID|current):\n"
         "  write --text TEXT | keys KEY... | screen read | screen wait --pattern REGEX [--timeout-ms N]\n"
         "  | process show\n"
         "\n"
         "Every other option goes to the main instance. For them, see: " +
         service + " --help\n";
}

}  // namespace ombrel_desktop
