#pragma once
// The sync state directory: where the headset TLS identity, the paired
// headsets, the built-in terminal service's folder and the local sockets live,
// and how the socket files in it are named. The desktop app finds the control
// socket of a service started with its scope by the same rules.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel_tmux_sync::state {

// Socket addresses of this length or longer move to the per-user temporary
// folder under a hashed name.
inline constexpr std::size_t kSocketPathLimit = 100;

class StateDir {
 public:
  // $OMBREL_TMUX_STATE, else $PELK_BRIDGE_STATE (either used as given), else
  // <application support>/tmux-state, or the legacy
  // <data home>/dev.brevant.pelk.bridge when only that one exists.
  // Reads the environment and the file system; creates nothing.
  static std::filesystem::path macos_tmux_path();

  // Creates the folder with its parents and sets it to 0700 (also when it
  // existed). Fails with the operating system's error.
  static std::error_code create(const std::filesystem::path& dir, StateDir& out);

  // <dir>/<name>.sock, or, when that is 100 bytes or longer,
  // <per-user temporary folder>/ombrel-<12 hex of SHA-256(long path)>.sock.
  static std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view name);

  // The control socket: "tmux-sync" for an empty scope, else
  // "tmux-sync-" and 12 hex digits of SHA-256(scope).
  static std::filesystem::path tmux_control_socket_in(const std::filesystem::path& dir, std::string_view scope);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace ombrel_tmux_sync::state
