// Pack frames on the main port (main_port_script.hpp): the desktop app's
// uploads (begin, chunks, end, removal) checked for size and SHA-256, their
// delivery in paced chunks to the headset that last reported its settings,
// and the headset's results, from every peer. Scripts wait for the headset's
// frames ("hw20") and answer with "@TRANSFER@"; "@SHA256@" is the digest of
// the upload's chunks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/core/fuzz/main_port_script.hpp"

using ombrel::service::Kind;
using ombrel::service::rawValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server's threads may still be at work at exit.
  static auto& script = *new ombrel::service::fuzzing::MainPortScript();
  script.play(std::string_view(reinterpret_cast<const char*>(data), size), [](uint8_t kind) {
    return kind == rawValue(Kind::settingsState) || (kind >= rawValue(Kind::packBegin) && kind <= rawValue(Kind::packRemove));
  });
  return 0;
}
