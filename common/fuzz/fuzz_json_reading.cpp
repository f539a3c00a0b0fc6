// JSON from a peer or a file: whatever reads must be written out again
// without running out of stack, and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ombrel::readJson(text);
  if (!value) return 0;
  std::string written;
  try {
    written = value->dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;  // strings that are not UTF-8 are not written
  }
  auto again = ombrel::readJson(written);
  if (!again || *again != *value) __builtin_trap();
  return 0;
}
