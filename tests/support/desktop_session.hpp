#pragma once
// The session services every desktop runs, private to a test or benchmark: a
// session bus (dbus-daemon), the keyring (gnome-keyring's Secret Service,
// unlocked) and AT-SPI's accessibility bus (at-spi-bus-launcher). The bus
// starts nothing on demand; the daemons it has are the ones started here,
// each ready (owning its name) before the constructor returns.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class DesktopSession {
 public:
  struct Options {
    bool keyring = true;
    bool accessibility = true;
  };
  // `home` is the HOME of the programs that use the session (the keyring
  // keeps its files under it); the bus socket lives in a folder of its own.
  DesktopSession(const std::filesystem::path& home, Options options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when every daemon came up, else what did not (with its output).
  const std::string& error() const { return error_; }
  // The session bus's address (DBUS_SESSION_BUS_ADDRESS).
  const std::string& address() const { return address_; }
  // What a program that uses the session adds to its environment.
  std::map<std::string, std::string> environment() const;

  // Ends or starts the accessibility bus; true once its name is gone or owned.
  bool stopAccessibility();
  bool startAccessibility();

  // Runs `arguments` in the session (secret-tool, dbus-send) to its end;
  // its standard output, and its exit status in `status`.
  std::string run(const std::vector<std::string>& arguments, int* status = nullptr,
                  const std::string& input = "") const;
  // Whether `name` has an owner on the bus.
  bool owned(const std::string& name) const;

 private:
  std::filesystem::path home_;
  TempDir folder_;
  std::string address_;
  std::string error_;
  std::unique_ptr<ChildProcess> bus_, keyring_, accessibility_;
};

}  // namespace ombrel::testing
