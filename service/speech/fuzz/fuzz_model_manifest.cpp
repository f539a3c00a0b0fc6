// A model hub's "manifest.json" as the hub could serve it: the model is
// downloaded from a hub folder holding the manifest and two real files. A
// download either installs a model whose files are all present as listed, or
// fails and leaves neither the model's folder nor its staging folder behind.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "service/speech/speech_package.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using ombrel::speech::SpeechPackage;

namespace {

struct Hub {
  fs::path root;
  Hub() {
        root = ombrel::testing::fuzzScratchFolder();
    fs::create_directories(root / "hub/m/acoustic");
    std::ofstream(root / "hub/m/acoustic/mdef") << "mdef\n";
    std::ofstream(root / "hub/m/words.dict") << "hello HH AH L OW\n";
    ::setenv("OMBREL_SPEECH_MODEL_HUB", (root / "hub").c_str(), 1);
  }
  ~Hub() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Hub hub;
  std::ofstream(hub.root / "hub/m/manifest.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const fs::path models = hub.root / "models";
  const fs::path model = models / "m";
  std::error_code ec;
  fs::remove_all(models, ec);
  fs::create_directories(models, ec);
  std::atomic<bool> cancelled = false;
  bool installed = true;
  try {
    SpeechPackage::download("m", model, nullptr, cancelled);
  } catch (const std::runtime_error&) {
    installed = false;
  }
  if (installed != SpeechPackage::filesPresent(model)) std::abort();
  if (!installed && fs::exists(model)) std::abort();
  if (fs::exists(models / ".m.download")) std::abort();
  return 0;
}
