#pragma once
#include <string>
#include <vector>

namespace ombrel_desktop::macos {

// The tray app: claims the single-instance lock, starts the supervised
// service instances and runs the event loop. Returns the process status.
int run(const std::vector<std::string>& args);

}  // namespace ombrel_desktop::macos
