#pragma once
// What tests of the browser panel need around the process: the toolkit on
// the test's X display, a private session bus, no accessibility bridge, and
// the local HTTP server of testdata/pages.py. The toolkit stays connected to
// the first X display for the rest of the process, and that display goes with
// the test; the process then ends without the graphics libraries' exit
// handlers, which would wait on the dead display.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::popouts::testing {

inline bool& toolkitUsed() {
  static bool used = false;
  return used;
}

class EndWithoutExitHandlers : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!toolkitUsed()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};

class ToolkitSession {
 public:
  explicit ToolkitSession(const std::string& display) {
    static auto* environment = ::testing::AddGlobalTestEnvironment(new EndWithoutExitHandlers);
    (void)environment;
    toolkitUsed() = true;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);
    setenv("HOME", temp_.path().c_str(), 1);
    std::string bus = "unix:path=" + temp_.path() + "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    bus_ = std::make_unique<ombrel::testing::ChildProcess>(ombrel::testing::ChildProcess::Options{
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {}, false, {}});
    ombrel::testing::eventually([&] { return std::filesystem::exists(temp_.path() + "/bus"); });
    pages_ = std::make_unique<ombrel::testing::ChildProcess>(ombrel::testing::ChildProcess::Options{
        {"/usr/bin/python3", std::string(OMBREL_SOURCE_DIR) + "/service/windows/popouts/testdata/pages.py"},
        {},
        false,
        {}});
    if (auto line = pages_->waitForStdout("listening on port"))
      base_ = "http://127.0.0.1:" + std::to_string(ombrel::testing::portFromLine(*line));
  }
  // The pages' address ("http://127.0.0.1:PORT"); empty when the server did not start.
  const std::string& base() const { return base_; }

 private:
  ombrel::testing::TempDir temp_;
  std::unique_ptr<ombrel::testing::ChildProcess> bus_;
  std::unique_ptr<ombrel::testing::ChildProcess> pages_;
  std::string base_;
};

}  // namespace ombrel::popouts::testing
