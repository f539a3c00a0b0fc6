#pragma once
// A PipeWire video source of the tests' portal back-end, in place of a
// desktop's window or screen: a node that drives itself at a steady rate and
// fills shared-memory buffers (BGRx) with a test pattern that moves at every
// picture. It runs on a PipeWire thread of its own.
#include <cstdint>
#include <memory>

namespace ombrel::testing {

class PatternStream {
 public:
  // Connects to the session's PipeWire server and waits until the node is
  // on it. Throws std::runtime_error.
  PatternStream(int width, int height, int fps);
  ~PatternStream();
  PatternStream(const PatternStream&) = delete;
  PatternStream& operator=(const PatternStream&) = delete;

  // The node's id on the PipeWire server.
  uint32_t node() const;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace ombrel::testing
