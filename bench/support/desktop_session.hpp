#pragma once
// The desktop services a user's session runs, for benchmarks of the app:
// a private session bus and an unlocked keyring on it (gnome-keyring's
// Secret Service), in a private folder. Both end with the object.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::bench {

class DesktopSession {
 public:
  explicit DesktopSession(const std::filesystem::path& folder) : folder_(folder) {
    using ombrel::testing::ChildProcess;
    std::filesystem::create_directories(folder_);
    address_ = "unix:path=" + (folder_ / "bus").string();
    bus_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
        .environment = {},
        .pipeStdin = false,
        .inChild = {}});
    if (!ombrel::testing::eventually([&] { return std::filesystem::exists(folder_ / "bus"); }))
      throw std::runtime_error("the session bus did not start: " + bus_->stderrText());
    keyring_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        .environment = environment(),
        .pipeStdin = true,
        .inChild = {}});
    keyring_->writeStdin("ombrel-bench");
    keyring_->closeStdin();
    bool owned = ombrel::testing::eventually([&] {
      ChildProcess ask({.arguments = {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                      "string:org.freedesktop.secrets"},
                        .environment = environment(),
                        .pipeStdin = false,
                        .inChild = {}});
      ask.waitExit();
      return ask.stdoutText().find("boolean true") != std::string::npos;
    });
    if (!owned) throw std::runtime_error("the keyring did not take its bus name: " + keyring_->stderrText());
  }

  // What a program of this session has in its environment.
  std::map<std::string, std::string> environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_},
            {"HOME", folder_.string()},
            {"XDG_RUNTIME_DIR", folder_.string()},
            {"XDG_DATA_HOME", (folder_ / "data").string()}};
  }
  const std::string& busAddress() const { return address_; }

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::unique_ptr<ombrel::testing::ChildProcess> bus_, keyring_;
};

}  // namespace ombrel::bench
