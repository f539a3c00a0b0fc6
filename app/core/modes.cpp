#include "app/core/modes.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/app_run.hpp"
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
    if (mode == "--terminal") {
      if (args.size() < 2) return fail("Expected a terminal ID or current.");
      return fail("Terminal commands can't run yet: this build of Ombrel Desktop has no terminal client.");
    }
  }
  return macos::run(args);
}

}  // namespace ombrel_desktop
