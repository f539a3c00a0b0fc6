#pragma once
// Programs a test program started, found by a mark in their environment, so
// that none outlives the test program: not a service that detaches by design,
// not a daemon a service started, not what a test killed on a time-out left.
#include <string>

namespace ombrel::testing {

// The environment variable that marks the descendants of a test program; its
// value is "<pid of the test program>-<random>".
inline constexpr const char* kOwnerVariable = "OMBREL_TEST_OWNER";

// Marks this process (and so everything it starts from now on) as `mark`'s.
void markDescendants(const std::string& mark);

// Ends every other process whose environment carries `mark`: SIGTERM, and
// SIGKILL for those still there after a few seconds.
void endMarkedProcesses(const std::string& mark);

// Ends the processes marked by test programs that are gone (killed on a
// time-out, say, before they could end their own).
void endProcessesOfGoneOwners();

}  // namespace ombrel::testing
