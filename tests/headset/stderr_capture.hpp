#pragma once
// Captures what the process writes to standard error (the service's log lines)
// into a private file for the life of the object.
#include <chrono>
#include <string>

namespace ombrel::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything captured so far.
  std::string text() const;
  // Waits until `needle` appears; true when it did within `timeout`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const;
  // How many times `needle` appears so far.
  size_t count(const std::string& needle) const;

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace ombrel::testing
