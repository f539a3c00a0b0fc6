// Catalog indexes from any bytes, as the online catalog could send them:
// every record rule runs and the listing is built or refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/packs/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto online = ombrel_desktop::catalog::Source::online("https://catalog.example/catalog/");
  static const auto local = ombrel_desktop::catalog::Source::local("/nonexistent-catalog");
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)online.listing(text);
  (void)local.listing(text);
  return 0;
}
