// Opens a remote desktop session through the portal, as the programs do, and
// moves its pointer to the points it reads on standard input, one "X Y" a
// line, by relative motion (pointerMotionTo). Prints one JSON line about the
// session when it is open ({"screens": N, "devices": D}, or {"error": ...}),
// then "moved N" once the portal took the N-th point. Run by the tests as
// the Wayland session's user.
#include <nlohmann/json.hpp>

#include <iostream>
#include <sstream>
#include <string>

#include "platform/portal/remote_desktop.hpp"

using namespace ombrel::portal;

int main() {
  nlohmann::json report;
  std::unique_ptr<RemoteDesktopSession> session;
  try {
    session = RemoteDesktopSession::open(RemoteDesktopRequest{});
    report["screens"] = session->screens().size();
    report["devices"] = session->devices();
  } catch (const PortalError& error) {
    report["error"] = error.what();
    std::cout << report.dump() << std::endl;
    return 1;
  }
  std::cout << report.dump() << std::endl;
  int moved = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream point(line);
    double x = 0, y = 0;
    if (!(point >> x >> y)) continue;
    session->pointerMotionTo(x, y);
    session->dispatch();
    if (auto closed = session->closed()) std::cerr << "closed: " << *closed << std::endl;
    std::cout << "moved " << ++moved << std::endl;
  }
  return 0;
}
