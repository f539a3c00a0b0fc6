#include "terminal/multiplexer/launch_settings.hpp"

#include <unistd.h>

#include <cstdlib>

#include "terminal/multiplexer/launch_config.hpp"

namespace pelk_tmux::launch {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::optional<fs::path> tmux_executable(const std::optional<fs::path>& configured, std::error_code& error) {
  error.clear();
  if (configured) return configured;
  if (auto v = env("OMBREL_TMUX_BINARY")) return fs::path(*v);
  if (auto v = env("PELK_TMUX")) return fs::path(*v);
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  fs::path beside = self.parent_path() / "ombrel-tmux";
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  return fs::path("tmux");
}

std::optional<fs::path> socket_from_environment() {
  auto v = env("OMBREL_TMUX_SOCKET");
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

std::variant<control::Tmux::SocketName, control::Tmux::SocketPath> tmux_socket(const std::optional<fs::path>& configured) {
  if (configured) return control::Tmux::SocketPath{*configured};
  return control::Tmux::SocketName{"ombrel"};
}

fs::path state_directory() {
  if (auto v = env("OMBREL_TMUX_STATE")) return fs::path(*v);
  if (auto v = env("PELK_BRIDGE_STATE")) return fs::path(*v);
  fs::path base;
  auto data = env("XDG_DATA_HOME");
  if (data && !data->empty()) {
    base = *data;
  } else {
    base = fs::path(env("HOME").value_or(".")) / ".local/share";
  }
  fs::path current = base / "dev.brevant.ombrel/tmux-state";
  fs::path legacy = base / "dev.brevant.pelk.bridge";
  std::error_code ec;
  if (!fs::exists(current, ec) && fs::exists(legacy, ec)) return legacy;
  return current;
}

std::optional<control::Tmux> make_tmux(const fs::path& terminals, const std::optional<fs::path>& executable,
                                       const std::optional<fs::path>& socket, std::error_code& error) {
  fs::path config = write_config(terminals, error);
  if (error) return std::nullopt;
  auto exe = tmux_executable(executable, error);
  if (!exe) return std::nullopt;
  control::Tmux tmux;
  tmux.socket = tmux_socket(socket);
  tmux.executable = *exe;
  tmux.environment_additions = utf8_locale();
  tmux.environment_removals = harness_env();
  tmux.configuration = config;
  return tmux;
}

}  // namespace pelk_tmux::launch
