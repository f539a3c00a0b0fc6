// The entry point of a fuzz target outside the fuzz preset: runs the target
// once on every file named (or every file in a folder named), as libFuzzer's
// `-runs=0 CORPUS` does, so ordinary builds replay each seed corpus. Options
// meant for libFuzzer (arguments starting with '-') are ignored. Each input's
// file is named on standard error before it runs, so a crash names its seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.starts_with("-")) continue;
    std::error_code ec;
    if (fs::is_directory(argument, ec)) {
      for (const auto& entry : fs::directory_iterator(argument, ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (fs::is_regular_file(argument, ec)) {
      inputs.push_back(argument);
    } else {
      std::fprintf(stderr, "fuzz replay: %s is neither a file nor a folder\n", argument.c_str());
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz replay: no inputs\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "fuzz replay: %s\n", path.c_str());
    // A copy of exactly the input's size, so reading past its end is caught
    // under the sanitizers as the fuzzer would catch it.
    auto* copy = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
  }
  std::fprintf(stderr, "fuzz replay: %zu inputs ran\n", inputs.size());
  return 0;
}
