#pragma once
// The window self test as start-up runs it. Window capture is not built on
// this platform yet, so the test reports that and fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::windows {

struct WindowSelfTestOptions {
  double seconds = 4.0;
  int64_t count = 2;
  int64_t width = 1280;
  int64_t height = 800;
  int64_t fps = 60;
  std::optional<int64_t> unfocusedFps;
  bool still = false;
  bool real = false;
  std::optional<std::vector<std::string>> codecs;
};

class WindowSelfTest {
 public:
  explicit WindowSelfTest(WindowSelfTestOptions options) : options_(std::move(options)) {}
  int32_t run();

 private:
  WindowSelfTestOptions options_;
};

}  // namespace ombrel::windows
