#include "app/core/shell/shell_hooks.hpp"

#include <mutex>

namespace ombrel_desktop::macos {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}

ShellHooks& installed() {
  static ShellHooks hooks;
  return hooks;
}

}  // namespace

void install_shell_hooks(ShellHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed() = std::move(hooks);
}

void tray_set_waiting(uint64_t waiting) {
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = installed().set_waiting;
  }
  if (hook) hook(waiting);
}

std::optional<std::string> open_desktop_tool(const std::string& page) {
  std::function<std::optional<std::string>(const std::string&)> hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = installed().open_tool;
  }
  if (!hook) return "The tool pages aren't available in this mode.";
  return hook(page);
}

}  // namespace ombrel_desktop::macos
