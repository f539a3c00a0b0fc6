#pragma once
// Sets variables of this process's environment for a while: each one set to
// its value, or removed when the value is empty; the earlier values come back
// at the end. For tests whose code under test reads the environment (a
// desktop session to be a client of, say).
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace ombrel::testing {

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
      const char* old = ::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
      set(key, value.empty() ? std::nullopt : std::optional<std::string>(value));
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [key, value] : saved_) set(key, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void set(const std::string& key, const std::optional<std::string>& value) {
    if (value)
      ::setenv(key.c_str(), value->c_str(), 1);
    else
      ::unsetenv(key.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ombrel::testing
