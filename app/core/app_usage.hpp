#pragma once
// What `ombrel-desktop --help` prints: the app's own options and modes, then
// where the service's options are told.
#include <string>
#include <vector>

namespace ombrel_desktop {

// True when the app arguments ask for help ("-h" or "--help" anywhere).
bool asks_for_help(const std::vector<std::string>& args);

// The usage text, ending in a newline; `service` is the path of the service
// program the app starts.
std::string usage_text(const std::string& service);

}  // namespace ombrel_desktop
