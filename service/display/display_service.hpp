#pragma once
// The display self test: streams the X display to a receiving peer in the
// process.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace ombrel::display {

using Bytes = std::vector<uint8_t>;

class DisplaySelfTest {
 public:
  // Prints the report line; returns the process exit status.
  int32_t run(double seconds, const nlohmann::json& options);
};

}  // namespace ombrel::display
