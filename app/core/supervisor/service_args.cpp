#include "app/core/supervisor/service_args.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "terminal/sync/state_dir.hpp"

namespace ombrel_desktop {

namespace {

bool contains(const std::vector<std::string>& args, std::initializer_list<const char*> words) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return a == w; });
  });
}

// The value after the first occurrence of `option`, if any.
std::optional<std::string> valueOf(const std::vector<std::string>& args, const char* option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> parsePort(std::string text) {
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace tmux_sync {

MainInstance options(const std::vector<std::string>& appArgs, const std::string& identifier) {
  bool off = contains(appArgs, {"--link-only", "--link-info", "--transcribe", "-h", "--help", "--display-service",
                                "--display-selftest", "--window-selftest", "--no-pelk-bridge", "--no-terminals"});
  // The app's own options (--no-display-service) are not the service's.
  static const std::set<std::string> dropped = {"--tmux-sync", "--no-terminals", "--no-pelk-bridge",
                                                "--no-display-service"};
  static const std::set<std::string> droppedWithValue = {"--cmux-socket", "--cmux-session", "--tmux-sync-scope",
                                                         "--terminal-backend"};
  MainInstance out;
  for (std::size_t i = 0; i < appArgs.size(); ++i) {
    if (dropped.count(appArgs[i])) continue;
    if (droppedWithValue.count(appArgs[i])) {
      ++i;
      continue;
    }
    out.args.push_back(appArgs[i]);
  }
  if (off) {
    out.args.push_back("--no-terminals");
    return out;
  }
  out.args.insert(out.args.end(), {"--tmux-sync", "--tmux-sync-scope", identifier});
  using ombrel_tmux_sync::state::StateDir;
  out.controlSocket = StateDir::tmux_control_socket_in(StateDir::macos_tmux_path(), identifier);
  return out;
}

}  // namespace tmux_sync

namespace display {

std::optional<ServeArgs> serve_args(const std::vector<std::string>& appArgs) {
  if (contains(appArgs, {"-h", "--help", "--link-only", "--link-info", "--transcribe", "--display-selftest",
                         "--no-display-service"}))
    return std::nullopt;
  ServeArgs out;
  if (auto text = valueOf(appArgs, "--display-port"))
    if (auto port = parsePort(*text)) out.port = *port;
  out.args = {"--display-service", "--display-port", std::to_string(out.port)};
  for (const char* option : {"--display-link-port", "--link-directory"}) {
    if (auto value = valueOf(appArgs, option)) out.args.insert(out.args.end(), {option, *value});
  }
  return out;
}

}  // namespace display

}  // namespace ombrel_desktop
