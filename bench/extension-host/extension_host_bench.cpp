// Cold start of the extension host to the first command result, with and
// without the transpile cache, and packaging a 10 MB extension. Prints only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "app/extensions/package_archive.hpp"
#include "app/extensions/runner.hpp"
#include "tests/support/child_process.hpp"

namespace fs = std::filesystem;
using namespace ombrel_desktop::extensions;
using Clock = std::chrono::steady_clock;

namespace {

// Creates the missing parent folders first, since an ofstream can't. Binary mode keeps the random
// blobs byte for byte, and the temporary stream closes at the end of its statement, so the file is
// complete on return.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's vector in its order. Needs at least
// one sample. The median is the element at size / 2: index 3 of 7 runs, index 2 of 5; an even
// count would give the upper of the two middle values.
void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-44s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu runs)\n", what, samples[samples.size() / 2],
              samples.front(), samples.back(), samples.size());
}

}  // namespace

int main() {
  ombrel::testing::TempDir temp;
  fs::path root = temp.path();
  runner::set_host_executable(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop");

  // main.ts imports util.ts, so a run involves two TypeScript sources. The name "hello" has to
  // agree in the manifest, in registerCommand and in the run_command calls below.
  fs::path folder = root / "acme.bench";
  write(folder / "package.json",
        R"({"name":"bench","publisher":"acme","version":"1.0.0","main":"main.ts","engines":{"ombrel":"^0.1"},)"
        R"("contributes":{"commands":[{"command":"hello","title":"Hello"}]}})");
  write(folder / "util.ts", "export const greet = (name: string): string => `hello ${name}`;\n");
  write(folder / "main.ts",
        "import { greet } from './util';\n"
        "export function activate(context: any) {\n"
        "  context.commands.registerCommand('hello', () => console.log(greet('bench')));\n"
        "}\n");

  const int runs = 7;
  std::vector<double> cold, warm;
  for (int i = 0; i < runs; ++i) {
    // A new directory name for each pass, cache-cold-0 to cache-cold-6, keeps a run from finding
    // what an earlier one cached.
    fs::path cache = root / ("cache-cold-" + std::to_string(i));
    ::setenv("OMBREL_TRANSPILE_CACHE", cache.c_str(), 1);
    auto start = Clock::now();
    auto result = runner::run_command(folder, folder / "main.ts", std::nullopt, "hello");
    cold.push_back(ms_since(start));
    // Two kinds of failure: no result at all, which carries an error text, or a result whose ok is
    // false, which carries the output. Either ends the program before any figures are printed.
    if (!result || !result->ok) {
      std::fprintf(stderr, "run failed: %s\n", result ? result->output.c_str() : result.error().c_str());
      return 1;
    }
  }
  ::setenv("OMBREL_TRANSPILE_CACHE", (root / "cache-warm").c_str(), 1);
  (void)runner::run_command(folder, folder / "main.ts", std::nullopt, "hello");
  // The untimed run above fills cache-warm, and the variable stays unchanged here, so these passes
  // share that directory.
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto result = runner::run_command(folder, folder / "main.ts", std::nullopt, "hello");
    warm.push_back(ms_since(start));
    if (!result || !result->ok) return 1;
  }
  report("host start to command result, no cache", cold);
  report("host start to command result, with cache", warm);

  // 10 MB of incompressible data in five files, plus the manifest and main script.
  fs::path big = root / "big";
  // The fixed seed gives the same bytes on every execution, which keeps packing times comparable.
  std::mt19937_64 random(42);
  std::string files;
  for (int i = 0; i < 5; ++i) {
    std::string data(2'000'000, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    write(big / "assets" / ("blob" + std::to_string(i) + ".bin"), data);
    // Builds the inside of a JSON array, with a comma before every entry but the first:
    // "assets/blob0.bin","assets/blob1.bin" and so on. The manifest splices it in, so it is
    // written after this loop.
    files += std::string(i ? "," : "") + "\"assets/blob" + std::to_string(i) + ".bin\"";
  }
  write(big / "main.js", "exports.activate = () => {};\n");
  write(big / "package.json",
        R"({"name":"big","publisher":"acme","version":"1.0.0","main":"main.js","files":[)" + files +
            R"(],"engines":{"ombrel":"^0.1"},"contributes":{"commands":[{"command":"x","title":"X"}]}})");
  std::vector<double> packing;
  for (int i = 0; i < 5; ++i) {
    // Archives land beside the big folder, not in it, so the packed folder stays the same from
    // pass to pass.
    fs::path out = root / ("big-" + std::to_string(i) + ".ombrelx");
    auto start = Clock::now();
    auto written = package::write_package(big, out);
    packing.push_back(ms_since(start));
    if (!written) {
      std::fprintf(stderr, "packing failed: %s\n", written.error().c_str());
      return 1;
    }
  }
  report("packaging a 10 MB extension", packing);
  return 0;
}
