#pragma once
// Semantic versions and version requirements, matched the way package
// managers of the Cargo family do: a bare requirement means "^", partial
// versions and "*", "x", "X" wildcards widen a comparator, and a pre-release
// version matches only a comparator on the same release with a pre-release.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions::semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty for a release
  std::string build;  // build metadata, ignored for precedence
};

// MAJOR.MINOR.PATCH[-pre][+build], no leading "v", no leading zeros.
Result<Version> parse_version(std::string_view text);

// Precedence order (build metadata ignored): <0, 0 or >0.
int compare(const Version& a, const Version& b);

enum class Op { exact, greater, greater_eq, less, less_eq, tilde, caret, wildcard };

struct Comparator {
  Op op = Op::caret;
  uint64_t major = 0;
  std::optional<uint64_t> minor, patch;
  std::string pre;
};

struct Requirement {
  std::vector<Comparator> comparators;  // empty: "*", matches every version
  bool matches(const Version& version) const;
  // Normalised form: a bare version with its "^", comparators joined by ", ".
  std::string text() const;
};

Result<Requirement> parse_requirement(std::string_view text);

}  // namespace ombrel_desktop::extensions::semver
