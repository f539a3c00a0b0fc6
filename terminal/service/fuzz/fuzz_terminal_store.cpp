// Fuzz target: the projection store's "state.json" as the terminal service
// finds it at start. Text that parses is written out again and reads back as
// the same data; the store opened on the text either takes that data or moves
// the file aside and starts empty, and what it saves reads back.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "terminal/service/store.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
namespace store = pelk_tmux::store;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
        return fs::path(ombrel::testing::fuzzScratchFolder());
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = store::parse(text);
  if (parsed) {
    auto again = store::parse(store::serialise(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder(), ec)) fs::remove_all(entry.path(), ec);
  const fs::path file = folder() / "state.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  auto opened = store::Store::open(file);
  if (parsed ? !(opened.data() == *parsed) || opened.set_aside() : !opened.data().projections.empty()) std::abort();
  if (opened.save()) std::abort();
  std::ifstream in(file, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  auto back = store::parse(saved);
  if (!back || !(*back == opened.data())) std::abort();
  return 0;
}
