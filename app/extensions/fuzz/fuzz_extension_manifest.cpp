// Package manifests from any bytes: every check runs and ends in a manifest or a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/extensions/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = ombrel_desktop::extensions::package::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest) (void)manifest->paths();
  return 0;
}
