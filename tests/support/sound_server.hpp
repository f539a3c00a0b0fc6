#pragma once
// A private PulseAudio daemon for tests: its own runtime folder and socket,
// no configuration of the user's (-n), anonymous access on the socket, and one
// null sink as the speakers. Never touches a user's sound server.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class SoundServerProcess {
 public:
  SoundServerProcess();
  ~SoundServerProcess();

  // "unix:/…/native": PULSE_SERVER for clients.
  const std::string& address() const { return address_; }
  // PULSE_SERVER (and a private HOME for libpulse's cookie) for child processes.
  std::map<std::string, std::string> environment() const;
  // Sets PULSE_SERVER in this process, so in-process clients use the daemon.
  void useInThisProcess() const;
  // Runs pactl against the daemon; its standard output.
  std::string pactl(const std::vector<std::string>& arguments, int* status = nullptr) const;
  // Names of the sources (pactl list short sources), and of the modules' arguments.
  std::vector<std::string> sourceNames() const;
  std::vector<std::string> moduleArguments() const;

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace ombrel::testing
