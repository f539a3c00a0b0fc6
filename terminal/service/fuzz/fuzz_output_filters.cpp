// Fuzz target: the user's output filters as the terminal service loads and
// runs them. The first byte picks the reader: even, the rest is a
// "filters.json" manifest; odd, the rest is a filter's WebAssembly module,
// which is checked and instantiated and then run twice on a screen through
// the filter list, whose checks of a filter's output (UTF-8, rows, width)
// switch a failing filter off. Nothing a module does ends the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/service/output_filter.hpp"

namespace filters = pelk_tmux::output_filters;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    filters::set_message_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(data[0] & 1)) {
    try {
      (void)filters::Manifest::parse(rest);
    } catch (const filters::FilterError&) {
    }
    return 0;
  }
  auto filter = std::make_unique<filters::Filter>();
  filter->wasm = "fuzzed.wasm";
  filter->commands = {"cat"};
  try {
    filter->guest = filters::Guest::create(filters::Engine{}, rest);
  } catch (const filters::FilterError&) {
    return 0;
  }
  std::vector<std::unique_ptr<filters::Filter>> list;
  list.push_back(std::move(filter));
  const filters::Filters loaded(std::move(list));
  const std::vector<std::string> lines = {"hello \x1b[31mworld\x1b[0m", "second row"};
  filters::FilterScreen screen;
  screen.cols = 40;
  screen.rows = 3;
  screen.plain_text = [] { return std::string("hello world\nsecond row\n"); };
  screen.widest_row = [](std::string_view output) {
    std::size_t widest = 0;
    for (std::size_t start = 0; start <= output.size();) {
      std::size_t end = std::min(output.find('\n', start), output.size());
      widest = std::max(widest, end - start);
      start = end + 1;
    }
    return widest;
  };
  for (int run = 0; run < 2; ++run) (void)loaded.apply(lines, screen, "cat");
  return 0;
}
