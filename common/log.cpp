#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ombrel {

std::string timeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 12);
  line += '[';
  line += timeOfDay();
  line += "] ";
  line += message;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ombrel
