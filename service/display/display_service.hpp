#pragma once
// The display-streaming instance, its self test, and the main instance's
// client of it.
//
// The display-streaming instance is not built on this platform yet: its
// client answers every request with a display error. The self test streams
// the X display to a receiving peer in the process.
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

// Runs the display-streaming instance; never returns.
[[noreturn]] void runDisplayService(uint16_t port, uint16_t linkPort, const std::filesystem::path& linkDirectory);

class DisplaySelfTest {
 public:
  // Prints the report line; returns the process exit status.
  int32_t run(double seconds, const nlohmann::json& options);
};

class DisplayServiceClient : public std::enable_shared_from_this<DisplayServiceClient> {
 public:
  using Video = std::function<bool(uint32_t streamId, Bytes body)>;
  using OnEvent = std::function<void(Bytes body)>;
  DisplayServiceClient(std::string name, uint16_t port, Video video, OnEvent onEvent);

  void handle(Bytes body, std::optional<std::string> type);
  void close();

 private:
  std::string name_;
  uint16_t port_;
  Video video_;
  OnEvent onEvent_;
  platform::SerialQueue queue_;
  bool closed_ = false;
  bool streaming_ = false;
};

}  // namespace ombrel::display
