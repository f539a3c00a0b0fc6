// Frames of every kind on the main port, from the desktop app, a paired
// headset and a local program (main_port_script.hpp): each is taken by the
// dispatcher, refused or answered, and each peer is still served afterwards.
// Every hello of the script is read as the first one is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/core/fuzz/main_port_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server's threads may still be at work at exit.
  static auto& script = *new ombrel::service::fuzzing::MainPortScript();
  script.play(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
