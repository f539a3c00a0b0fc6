#pragma once
// One running app per user: an advisory lock on a file in the per-user
// temporary folder, held for the life of the process.
#include <string>
#include <variant>

namespace ombrel_desktop::instance {

struct HeldElsewhere {};
struct ClaimError {
  std::string message;
};
struct Claimed {
  int fd = -1;  // keep it open; the lock goes with the process
};

using ClaimResult = std::variant<Claimed, HeldElsewhere, ClaimError>;

// Locks "<identifier>.lock" in the per-user temporary folder (created 0600,
// never through a symbolic link).
ClaimResult claim(const std::string& identifier);

}  // namespace ombrel_desktop::instance
