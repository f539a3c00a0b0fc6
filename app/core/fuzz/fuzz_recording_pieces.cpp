// Recording pieces come from a page: whatever the bytes, the check of whole
// MP4 boxes reads only inside them, and what it accepts is exactly a run of
// boxes of the kinds it allows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/core/casting/ghost_recording.hpp"

namespace {

// The boxes' types in order, or false when they do not exactly fill the bytes.
bool boxes(std::span<const uint8_t> bytes, std::string& types) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return false;
    uint64_t size = (uint64_t(bytes[at]) << 24) | (uint64_t(bytes[at + 1]) << 16) | (uint64_t(bytes[at + 2]) << 8) | bytes[at + 3];
    uint64_t header = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) return false;
      size = 0;
      for (size_t i = 8; i < 16; ++i) size = (size << 8) | bytes[at + i];
      header = 16;
    }
    if (size <= header || size > bytes.size() - at) return false;
    types.append(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    at += size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (bool first : {true, false}) {
    if (!ombrel_desktop::ghost_recording::whole_fragments(bytes, first)) continue;
    std::string types;
    if (!boxes(bytes, types)) __builtin_trap();
    std::string_view rest(types);
    if (first) {
      if (!rest.starts_with("ftypmoov")) __builtin_trap();
      rest.remove_prefix(8);
    } else if (rest.empty()) {
      __builtin_trap();
    }
    for (; !rest.empty(); rest.remove_prefix(8))
      if (!rest.starts_with("moofmdat")) __builtin_trap();
  }
  return 0;
}
