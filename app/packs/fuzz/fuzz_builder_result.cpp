// What a pack builder prints, as the app reads it: a builder that prints the
// input's bytes is run on a job's folders, and its result line becomes a
// checked pack or a refusal. A checked pack is always a file inside the job's
// own folder, and its record and file name can be made from what it says.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "app/packs/builder.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using namespace ombrel_desktop::packs;

namespace {

struct JobFolders {
  fs::path root;
  JobFolders() {
        root = ombrel::testing::fuzzScratchFolder();
    fs::create_directories(root / "job/built/sub");
    std::ofstream(root / "job/input.pack") << "input";
    std::ofstream(root / "job/built/out.pack") << "pack";
    std::ofstream(root / "job/built/sub/other.pack") << "pack";
    std::ofstream(root / "outside.pack") << "outside";
    fs::create_symlink(root / "outside.pack", root / "job/built/link.pack");
  }
  ~JobFolders() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static JobFolders job;
  const fs::path printed = job.root / "printed";
  std::ofstream(printed, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The builder's own arguments (build INPUT -o OUTPUT --json) follow as $1...
  const std::vector<std::string> builder{"/bin/sh", "-c", "cat \"$0\"", printed.string()};
  const fs::path folder = job.root / "job/built";
  auto result = run_builder(builder, job.root / "job/input.pack", folder / "out.pack", folder);
  if (auto* built = std::get_if<Built>(&result)) {
    const fs::path real_folder = fs::canonical(folder);
    const auto [end, ignored] = std::mismatch(real_folder.begin(), real_folder.end(), built->path.begin(), built->path.end());
    if (end != real_folder.end() || built->path == real_folder || !fs::is_regular_file(built->path)) std::abort();
    (void)built->to_json().dump();
    if (safe_file_stem(built->name).empty()) std::abort();
  } else if (std::get<Refused>(result).errors.empty()) {
    std::abort();
  }
  return 0;
}
