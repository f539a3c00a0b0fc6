#pragma once
// The address of a running ombrel-desktop's loopback back-end for tests: the
// app writes "http://127.0.0.1:PORT/?token=TOKEN" to
// "dev.brevant.ombrel.desktop.http-url" in its per-user temporary folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/eventually.hpp"

namespace ombrel::testing {

struct DesktopAppAddress {
  std::string origin;  // "http://127.0.0.1:PORT"
  uint16_t port = 0;
  std::string token;
};

// Waits for the app in `runDir` (its XDG_RUNTIME_DIR) to write its address
// and reads it; nothing when none came within `timeout` or it is malformed.
inline std::optional<DesktopAppAddress> waitForDesktopAppAddress(const std::filesystem::path& runDir,
                                                                 std::chrono::milliseconds timeout) {
  const auto file = runDir / "dev.brevant.ombrel.desktop.http-url";
  if (!eventually([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }, timeout))
    return std::nullopt;
  std::string url;
  std::getline(std::ifstream(file), url);
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"((http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]+))"))) return std::nullopt;
  return DesktopAppAddress{m[1], static_cast<uint16_t>(std::stoul(m[2])), m[3]};
}

}  // namespace ombrel::testing
