#include "app/core/shell/shell_setup.hpp"

#include <cstdio>
#include <sstream>

#include "app/core/packs/pack_commands.hpp"
#include "app/core/shell/driver_probes.hpp"
#include "common/paths.hpp"

namespace ombrel_desktop::macos {

ShellHooks shell_hooks(std::shared_ptr<tray::Tray> tray) {
  ShellHooks hooks;
  hooks.set_waiting = [tray](uint64_t count) { tray->set_waiting(count); };
  hooks.open_tool = [](const std::string& page) -> std::optional<std::string> {
    auto host = window_host();
    if (!host) return "The tool pages aren't available in this mode.";
    return host->open_tool(page, "");
  };
  return hooks;
}

namespace {

void note(const std::string& text, const Helpers& helpers) {
  std::fprintf(stderr, "[Ombrel Desktop] %s\n", text.c_str());
  if (helpers.log) helpers.log->push("app", "app", text);
}

}  // namespace

std::shared_ptr<GtkShell> start_shell(Shell& shell, ipc::Dispatcher& dispatcher, const Helpers& helpers,
                                      std::shared_ptr<tray::Tray> tray, std::string& error) {
  if (auto given = ombrel::environment("OMBREL_DESKTOP_PICK")) {
    std::vector<std::filesystem::path> paths;
    std::istringstream lines(*given);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) paths.emplace_back(line);
    picker::install_chooser([paths](int) { return paths; });
  }
  std::string why;
  std::shared_ptr<GtkShell> gui;
  {
    // The display opens and the first view loads its page without probing
    // the GL driver.
    driver_probes::Skipping skipping;
    gui = GtkShell::create(shell, dispatcher, helpers, why);
    if (!gui) {
      note("running without a tray and windows: " + why, helpers);
      return nullptr;
    }
    if (!gui->build(tray, error)) return nullptr;
  }
  note("windows and tray on " + GtkShell::windowing(), helpers);
  set_window_host(gui);
  if (!ombrel::environment("OMBREL_DESKTOP_PICK")) {
    std::weak_ptr<GtkShell> weak = gui;
    picker::install_chooser([weak](int mode) -> std::variant<std::vector<std::filesystem::path>, std::string> {
      auto self = weak.lock();
      if (!self) return std::string("The file panel closed unexpectedly.");
      auto chosen = self->choose(mode);
      if (auto* error = std::get_if<std::string>(&chosen)) return *error;
      std::vector<std::filesystem::path> paths;
      for (auto& p : std::get<std::vector<std::string>>(chosen)) paths.emplace_back(p);
      return paths;
    });
  }
  return gui;
}

}  // namespace ombrel_desktop::macos
