#include "terminal/sync/state_dir.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/paths.hpp"

namespace ombrel_tmux_sync::state {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

fs::path StateDir::macos_tmux_path() {
  if (auto v = ombrel::environment("OMBREL_TMUX_STATE")) return fs::path(*v);
  if (auto v = ombrel::environment("PELK_BRIDGE_STATE")) return fs::path(*v);
  const fs::path support = ombrel::applicationSupportDirectory();
  const fs::path current = support / "tmux-state";
  const fs::path legacy = support.parent_path() / "dev.brevant.pelk.bridge";
  struct stat st{};
  if (::stat(current.c_str(), &st) != 0 && ::stat(legacy.c_str(), &st) == 0) return legacy;
  return current;
}

std::error_code StateDir::create(const fs::path& dir, StateDir& out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  if (::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
  out.path_ = dir;
  return {};
}

fs::path StateDir::socket_path(const fs::path& dir, std::string_view name) {
  fs::path candidate = dir / (std::string(name) + ".sock");
  const std::string& bytes = candidate.native();
  if (bytes.size() < kSocketPathLimit) return candidate;
  // A Unix socket address holds about 108 bytes; a long state folder gets a
  // stable short name in the user's own temporary folder instead (never in a
  // shared folder). Without one the long path stays and binding reports it.
  auto temporary = ombrel::perUserTemporaryDirectory();
  if (!temporary) return candidate;
  return *temporary / ("ombrel-" + sha256_hex(bytes).substr(0, 12) + ".sock");
}

fs::path StateDir::tmux_control_socket_in(const fs::path& dir, std::string_view scope) {
  std::string name = scope.empty() ? std::string("tmux-sync") : "tmux-sync-" + sha256_hex(scope).substr(0, 12);
  return socket_path(dir, name);
}

}  // namespace ombrel_tmux_sync::state
