// Installed extensions as the service reads them: the input is the
// package.json of an extension in a private extensions folder, asked whether
// it contributes a speech recognizer or a window drop provider. With an odd
// first byte the desktop app's resolve mode runs too, as a program that
// prints that file: its answer is given back as it was printed.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/core/desktop_extension_provider.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using ombrel::service::DesktopExtensionProvider;

namespace {

struct Folders {
  fs::path root;
  Folders() {
        root = ombrel::testing::fuzzScratchFolder();
    fs::create_directories(root / "extensions/fuzzed");
    std::ofstream(root / "resolver") << "#!/bin/sh\n# --extension-resolve FOLDER BUNDLE INPUT\nexec cat \"$2/fuzzed/package.json\"\n";
    fs::permissions(root / "resolver", fs::perms::owner_all);
  }
  fs::path manifest() const { return root / "extensions/fuzzed/package.json"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folders folders;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::ofstream(folders.manifest(), std::ios::binary | std::ios::trunc) << text;
  const fs::path extensions = folders.root / "extensions";
  (void)DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", extensions);
  (void)DesktopExtensionProvider::handles("com.stablyai.orca", std::nullopt, extensions);
  (void)DesktopExtensionProvider::handles("org.mozilla.firefox", std::string("browser-tab"), extensions);
  if (data[0] & 1) {
    auto answer = DesktopExtensionProvider::resolve(folders.root / "resolver", extensions, "org.mozilla.firefox",
                                                    nlohmann::json{{"kind", "browser-tab"}, {"title", "Docs"}});
    const bool fits = text.size() <= DesktopExtensionProvider::kResolveOutputLimit;
    if (fits ? (!answer || *answer != text) : answer.has_value()) std::abort();
  }
  return 0;
}
