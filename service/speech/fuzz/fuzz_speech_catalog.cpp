// The service's record of speech models as outside input reaches it: the
// input before its first NUL byte is the speech config file found at start,
// the lines after it are model actions as the desktop app and headsets send
// them ("download_model parakeet-ultra", any action and model id). Downloads
// come from an empty local model hub and fail there. Every action is taken
// or refused with a text, and the status snapshot lists the seven models
// with one of them active.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "service/speech/speech_catalog.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using ombrel::speech::DesktopSpeechCatalog;

namespace {

struct Folders {
  fs::path root;
  Folders() {
        root = ombrel::testing::fuzzScratchFolder();
    fs::create_directories(root / "hub");
    fs::create_directories(root / "link");
    ::setenv("OMBREL_SPEECH_MODEL_HUB", (root / "hub").c_str(), 1);
  }
};

std::optional<std::string> act(DesktopSpeechCatalog& catalog, const std::string& action,
                               const std::optional<std::string>& model) {
  if (action == "download_model") return catalog.download(model);
  if (action == "cancel_download") return catalog.cancelDownload(model);
  if (action == "select_model") return catalog.select(model);
  if (action == "delete_model") return catalog.remove(model);
  return "Unknown model action.";
}

bool busy(const nlohmann::json& status) {
  for (const auto& model : status["models"])
    if (model["downloading"] == true || model["loading"] == true) return true;
  return false;
}

void check(const nlohmann::json& status) {
  size_t active = 0;
  if (!status["models"].is_array() || status["models"].size() != 7) std::abort();
  for (const auto& model : status["models"]) active += model["active"] == true;
  if (active != 1) std::abort();
  (void)status.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folders folders;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const fs::path config = folders.root / "speech-config.json";
  std::ofstream(config, std::ios::binary | std::ios::trunc) << input.substr(0, split);
  auto catalog = std::make_shared<DesktopSpeechCatalog>(config);
  catalog->preloadSelectedModel();
  if (split != std::string::npos) {
    for (size_t at = split + 1; at <= input.size();) {
      size_t end = input.find('\n', at);
      if (end == std::string::npos) end = input.size();
      std::string line = input.substr(at, end - at);
      at = end + 1;
      size_t blank = line.find(' ');
      std::optional<std::string> model;
      if (blank != std::string::npos) model = line.substr(blank + 1);
      if (auto refusal = act(*catalog, line.substr(0, blank), model); refusal && refusal->empty()) std::abort();
      check(catalog->statusSnapshot(nullptr, "en-US", folders.root / "link"));
    }
  }
  // Downloads and loads end (they fail) before the next input.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto status = catalog->statusSnapshot(nullptr, "en-US", folders.root / "link");
    check(status);
    if (!busy(status)) break;
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}
