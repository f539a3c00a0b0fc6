#include "app/core/supervisor/app_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ombrel_desktop::service {

nlohmann::ordered_json LogLine::toJson() const {
  nlohmann::ordered_json out;
  out["seq"] = seq;
  out["source"] = source;
  out["stream"] = stream;
  out["text"] = text;
  return out;
}

void Log::push(std::string source, std::string stream, std::string text) {
  std::lock_guard guard(lock_);
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(LogLine{std::move(text), std::move(source), std::move(stream), next_++});
}

uint64_t Log::next_seq() const {
  std::lock_guard guard(lock_);
  return next_;
}

std::vector<LogLine> Log::since(uint64_t seq) const {
  std::lock_guard guard(lock_);
  // Sequence numbers grow by one per line, so the first newer line sits at a
  // known offset from the oldest kept one.
  std::vector<LogLine> out;
  if (lines_.empty() || seq >= lines_.back().seq) return out;
  uint64_t first = lines_.front().seq;
  std::size_t offset = seq < first ? 0 : static_cast<std::size_t>(seq - first + 1);
  out.assign(lines_.begin() + static_cast<std::ptrdiff_t>(offset), lines_.end());
  return out;
}

namespace {

void writeAll(int fd, std::string_view bytes, std::mutex& lock) {
  std::lock_guard guard(lock);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view bytes) {
  static std::mutex lock;
  writeAll(STDOUT_FILENO, bytes, lock);
}

void writeStderr(std::string_view bytes) {
  static std::mutex lock;
  writeAll(STDERR_FILENO, bytes, lock);
}

}  // namespace ombrel_desktop::service
