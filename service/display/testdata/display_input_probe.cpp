// Applies a headset's input messages through DisplayInput, as the desktop
// session's user, for tests of remote input on a desktop whose portal must
// see its callers as that user's programs. Standard input, one line each:
//   a JSON message   handled as a display stream's input
//   drain            waits until everything so far was applied; prints "drained N"
//   injector         makes the desktop's injector; prints "injector ok" or "injector failed: WHY"
//   restart          ends the stream's input and starts another (the next display stream)
// The log goes to standard error.
#include <iostream>
#include <memory>
#include <string>

#include "service/display/display_input.hpp"
#include "service/display/injector.hpp"

int main() {
  using ombrel::display::DisplayInput;
  auto input = std::make_unique<DisplayInput>();
  int drained = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "drain") {
      input->drain();
      std::cout << "drained " << ++drained << std::endl;
    } else if (line == "injector") {
      try {
        ombrel::display::makeDesktopInjector("");
        std::cout << "injector ok" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "injector failed: " << e.what() << std::endl;
      }
    } else if (line == "restart") {
      input.reset();
      input = std::make_unique<DisplayInput>();
    } else if (!line.empty()) {
      input->handle(nlohmann::json::parse(line, nullptr, false));
    }
  }
  return 0;
}
