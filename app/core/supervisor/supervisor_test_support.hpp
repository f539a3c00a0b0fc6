#pragma once
// What the supervisor tests share: a private per-user temporary folder and
// the stand-in service program.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/child_process.hpp"

namespace ombrel_desktop::testing {

inline std::filesystem::path fakeServiceProgram() {
  return std::filesystem::path(OMBREL_BIN_DIR).parent_path() / "tests" / "fake-desktop-service";
}

// Points the per-user temporary folder at a fresh private folder for the
// life of the fixture.
class PrivateRunFolder {
 public:
  PrivateRunFolder() { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  ~PrivateRunFolder() { ::unsetenv("XDG_RUNTIME_DIR"); }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  ombrel::testing::TempDir dir_;
};

}  // namespace ombrel_desktop::testing
