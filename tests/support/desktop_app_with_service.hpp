#pragma once
// ombrel-desktop with its real service in a private home, as tests of the
// running app start it: the link identity made first (for a simulated
// headset on the service's TLS link relay), the app on free ports with its
// loopback back-end on, and the waits until its relay listens and its
// address is written. The home's environment keeps the run inside it (no
// system bus, an unreachable internet relay).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/headset/headset_link.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_app_address.hpp"

namespace ombrel::testing {

class DesktopAppWithService {
 public:
  DesktopAppWithService();
  ~DesktopAppWithService();  // stop()
  DesktopAppWithService(const DesktopAppWithService&) = delete;
  DesktopAppWithService& operator=(const DesktopAppWithService&) = delete;

  // Makes the link identity and starts the app; with `waitForMainPort` also
  // waits until the main instance listens on its main port. Empty when all
  // came in time, else what did not (with the programs' error output).
  std::string start(bool waitForMainPort = false);

  // Ends the app with SIGTERM (it stops its service) and waits for it.
  void stop();

  // The app's command line and environment (`extraEnvironment` included).
  std::vector<std::string> arguments() const;
  std::map<std::string, std::string> environment() const;

  // Set before start: what the app's environment adds or replaces.
  std::map<std::string, std::string> extraEnvironment;

  TempDir home;
  std::filesystem::path runDir;  // the app's XDG_RUNTIME_DIR, owner-only
  std::string linkDirectory;
  uint16_t mainPort;
  uint16_t displayPort;
  // Known once started.
  LinkConfiguration configuration;
  uint16_t linkPort = 0;
  DesktopAppAddress address;
  std::unique_ptr<ChildProcess> app;
};

}  // namespace ombrel::testing
