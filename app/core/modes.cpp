#include "app/core/modes.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/app_run.hpp"
#include "app/core/app_usage.hpp"
#include "app/core/app_config.hpp"
#include "app/core/supervisor/service_files.hpp"
#include "app/core/terminals/terminal_mode.hpp"
#include "app/extensions/command_line.hpp"
#include "app/extensions/runner.hpp"

namespace ombrel_desktop {

namespace {

int fail(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    const std::string& mode = args.front();
    if (mode == "--extension-host") extensions::runner::run_host(argc, argv);
    if (extensions::is_package_mode(mode)) {
      auto done = extensions::package_command(mode, std::vector<std::string>(args.begin() + 1, args.end()));
      return done ? 0 : fail(done.error().c_str());
    }
    if (mode == "--terminal") return ombrel_tmux_sync::host::terminal({args.begin() + 1, args.end()});
  }
  // Asked for help, the app says what it takes and starts or changes nothing.
  if (asks_for_help(args)) {
    std::string text = usage_text(service::sidecar(kServiceProgram).string());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return macos::run(args);
}

}  // namespace ombrel_desktop
