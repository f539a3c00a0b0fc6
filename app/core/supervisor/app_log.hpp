#pragma once
// The app log: every line the supervised services print and every note the
// app writes about them, kept in a bounded ring so the pages can poll it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_desktop::service {

struct LogLine {
  std::string text;
  std::string source;  // a service name, or another writer such as "packs"
  std::string stream;  // "stdout", "stderr" or "app"
  uint64_t seq = 0;

  // {"seq", "source", "stream", "text"} in that order.
  nlohmann::ordered_json toJson() const;
};

class Log {
 public:
  static constexpr std::size_t kCapacity = 2000;

  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends a line with the next sequence number (the first is 1); the oldest
  // line goes when the ring is full.
  void push(std::string source, std::string stream, std::string text);

  // Copies of the lines whose sequence number is greater than `seq`, oldest first.
  std::vector<LogLine> since(uint64_t seq) const;

  // The sequence number the next pushed line will get.
  uint64_t next_seq() const;

 private:
  mutable std::mutex lock_;
  std::deque<LogLine> lines_;
  uint64_t next_ = 1;
};

// Writes bytes to the app's standard output or standard error as one unit, so
// lines from different threads never interleave. Errors are ignored.
void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);

}  // namespace ombrel_desktop::service
