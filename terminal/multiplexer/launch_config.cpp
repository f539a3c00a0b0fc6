#include "terminal/multiplexer/launch_config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/private_file.hpp"
#include "terminal/multiplexer/utf8.hpp"

extern char** environ;

namespace pelk_tmux {

namespace {

constexpr std::string_view kConfig =
    "# Ombrel's built-in terminals. tmux runs on its own server (`-L ombrel`) with this file instead\n"
    "# of ~/.tmux.conf, so a personal tmux setup is untouched and none of it changes these terminals.\n"
    "#\n"
    "# The headset draws its own windows from each pane's contents: tmux's status line and pane borders\n"
    "# never reach it. They stay off when the same terminals are opened in a terminal on the Mac too,\n"
    "# so a terminal looks like a plain shell everywhere.\n"
    "set -g status off\n"
    "set -g pane-border-status off\n"
    "set -g set-titles off\n"
    "\n"
    "# Keys arrive exactly as typed: no Escape delay.\n"
    "set -g escape-time 0\n"
    "set -g focus-events on\n"
    "\n"
    "set -g history-limit 50000\n"
    "set -g default-terminal \"tmux-256color\"\n"
    "set -as terminal-features \",*:RGB\"\n"
    "set-environment -g COLORTERM truecolor\n"
    "set -g allow-passthrough on\n"
    "\n"
    "# The headset scrolls history and selects text itself.\n"
    "set -g mouse off\n"
    "\n"
    "# A terminal Ombrel sizes keeps that size (resize-window sets window-size manual on it); others\n"
    "# follow the Mac terminal that showed them last.\n"
    "set -g window-size latest\n"
    "set -g default-size 100x30\n"
    "\n"
    "# Additions for these terminals only.\n"
    "source-file -q ~/.config/ombrel/tmux.conf\n";

constexpr const char* kFixedRemovals[] = {"NO_COLOR",  "FORCE_COLOR", "CI",         "PAGER",         "GIT_PAGER",
                                          "GH_PAGER",  "GIT_EDITOR",  "AI_AGENT",   "CLAUDECODE",    "CLAUDE_PID",
                                          "CLAUDE_EFFORT", "TMUX",    "TMUX_PANE"};

}  // namespace

std::string_view builtin_config() { return kConfig; }

std::filesystem::path write_config(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  std::filesystem::create_directories(folder, error);
  if (error) return {};
  std::filesystem::path path = folder / "tmux.conf";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && current == kConfig) return path;
    }
  }
  // Replaced through a temporary file and a rename, so that a start never
  // sees a half-written configuration.
  error = ombrel::writeAtomic(path, kConfig, 0644);
  if (error) return {};
  return path;
}

std::vector<std::string> harness_env() {
  std::vector<std::string> names(std::begin(kFixedRemovals), std::end(kFixedRemovals));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name = text::lossy_utf8(entry.substr(0, entry.find('=')));
    if (name.starts_with("CODEX_") || name.starts_with("CLAUDE_CODE_")) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> utf8_locale() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !text::valid_utf8(value)) continue;
    std::string upper;
    for (std::size_t i = 0; value[i]; ++i) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(value[i])));
    if (upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos) return {};
  }
  return {{"LANG", "en_US.UTF-8"}};
}

}  // namespace pelk_tmux
