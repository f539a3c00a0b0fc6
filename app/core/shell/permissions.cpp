#include "app/core/shell/permissions.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace ombrel_desktop::permissions {

std::optional<std::string> settings_address(const std::string& pane) {
  // Panes of the desktop's settings, by the "settings" scheme the desktop
  // registers a handler for (xdg-open fails where there is none).
  static const std::map<std::string, std::string> addresses = {
      {"bluetooth", "settings://bluetooth"},
      {"screen-recording", "settings://privacy/screen-sharing"},
      {"accessibility", "settings://universal-access"},
      {"local-network", "settings://network"},
  };
  auto found = addresses.find(pane);
  if (found == addresses.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> open_settings(const std::string& pane, const std::string& opener) {
  auto address = settings_address(pane);
  if (!address) return "unknown permission " + pane;
  const char* argv[] = {opener.c_str(), address->c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return std::string(std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) return "open exited with " + std::to_string(code);
  return std::nullopt;
}

std::optional<std::string> request_permission(const std::string& pane, const std::string& opener) {
  // Nothing to prompt for here: the settings pane is what the person gets.
  return open_settings(pane, opener);
}

}  // namespace ombrel_desktop::permissions
