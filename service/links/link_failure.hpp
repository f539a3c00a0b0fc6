#pragma once
// The headset links' error: one case carrying a message text. Its text form is
// the bare message, so logging `what()` shows exactly that message.
#include <stdexcept>
#include <string>

namespace ombrel::links {

class LinkFailure : public std::runtime_error {
 public:
  explicit LinkFailure(const std::string& message) : std::runtime_error(message) {}
  const std::string message() const { return what(); }
};

}  // namespace ombrel::links
