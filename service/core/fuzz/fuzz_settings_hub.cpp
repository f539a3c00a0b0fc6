// The headset settings hub through the main port (main_port_script.hpp): the
// headsets' settings reports and the desktop app's edits and actions, from
// every peer. Afterwards the hub's snapshot and its file hold no API token
// ("wit_ai_token") among the held edits, and the file reads back as the
// document the hub writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reading.hpp"
#include "common/private_file.hpp"
#include "service/core/fuzz/main_port_script.hpp"
#include "service/core/hubs/settings_hub.hpp"

using ombrel::service::Kind;
using ombrel::service::rawValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server's threads may still be at work at exit.
  static auto& script = *new ombrel::service::fuzzing::MainPortScript();
  script.play(std::string_view(reinterpret_cast<const char*>(data), size), [](uint8_t kind) {
    return kind == rawValue(Kind::settingsState) || kind == rawValue(Kind::settingsSet) ||
           kind == rawValue(Kind::settingsAction);
  });
  auto& hub = ombrel::service::SettingsHub::shared();
  auto snapshot = hub.snapshot();
  if (!snapshot.is_object() || !snapshot["pending"].is_object() || snapshot["pending"].contains("wit_ai_token"))
    std::abort();
  std::string text;
  if (!ombrel::readFile(hub.file(), text)) {
    auto document = ombrel::readJsonObject(text);
    if (!document || !(*document)["pending"].is_object() || (*document)["pending"].contains("wit_ai_token"))
      std::abort();
  }
  return 0;
}
