// Service frames as a peer may send them: bytes cut at any point, bodies
// read as JSON objects the way the dispatcher reads them.
#include <cstddef>
#include <cstdint>

#include "service/core/frame.hpp"

using namespace ombrel::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the reads the bytes arrive in.
  const size_t chunk = 1 + data[0] % 64;
  FrameReader reader;
  try {
    for (size_t at = 1; at < size; at += chunk) {
      reader.append(std::span<const uint8_t>(data + at, std::min(chunk, size - at)));
      while (auto frame = reader.next()) {
        if (frame->body.size() > kMaxFrameBody) __builtin_trap();
        if (auto object = parseJsonObject(frame->body)) (void)jsonBody(*object);
      }
    }
  } catch (const WireError&) {
  }
  return 0;
}
