#pragma once
// A private Wayland desktop for tests: a headless sway compositor (software
// drawing, one output "HEADLESS-1", 1920x1080 unless asked otherwise), its
// own session bus, PipeWire with WirePlumber, and the desktop portals
// (xdg-desktop-portal with the wlr back-end set to share HEADLESS-1 without
// asking). On request also XWayland for X programs, and swaybar as the
// desktop's tray (a StatusNotifier host). sway refuses to run as
// root, so when the tests run as root everything runs as an unprivileged
// system user made for the tests ("ombrel-wayland-test"), in a private runtime
// folder of its own; programs under test are started as that user too.
// Never touches a user's session.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class WaylandSession {
 public:
  // The desktop's background, a solid colour (RRGGBB), drawn by swaybg.
  static constexpr const char* kBackground = "2a6fb8";
  // A portal back-end of the tests' own, in place of the desktop: then no
  // compositor runs (a desktop whose compositor offers no wlroots devices;
  // WAYLAND_DISPLAY names no socket), nor PipeWire unless `pipewire` asks for
  // it, and the portal uses this back-end alone (XDG_CURRENT_DESKTOP=ombrel-test).
  struct PortalBackend {
    // Run as the session's user, its standard input a pipe.
    std::vector<std::string> command;
    std::string busName;
    // The portal file's Interfaces= ("org.freedesktop.impl.portal.ScreenCast;...").
    std::string interfaces;
    // PipeWire and WirePlumber too, for a back-end that casts streams of its own.
    bool pipewire = false;
  };
  struct Options {
    int width = 1920;
    int height = 1080;
    std::optional<PortalBackend> portalBackend;
    // XWayland beside the compositor (started when the first X program
    // connects); its DISPLAY is xDisplay(). Off: sway runs without it.
    bool xwayland = false;
    // swaybar at the top of the output, whose tray is the session's
    // StatusNotifier host.
    bool tray = false;
    // Debian's own xdg-desktop-portal-wlr, not the one scripts/setup.sh
    // builds for the tests (which casts without DMA-BUF).
    bool stockPortal = false;
  };
  // What is missing to run a session here (programs not installed), or
  // nothing. Tests skip with this text: the set-up installs every one.
  static std::optional<std::string> missing();

  // Whether the portal casts the screen here: Debian's xdg-desktop-portal-wlr
  // casts only from a compositor that offers DMA-BUF (a GPU); scripts/setup.sh
  // builds one for the tests that casts through shared memory.
  static bool castsScreens();
  // Whether XWayland is installed (scripts/setup.sh installs it).
  static bool hasXWayland();

  explicit WaylandSession(Options options);
  WaylandSession() : WaylandSession(Options{}) {}
  ~WaylandSession();  // ends every program it started
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // The user the session runs as, its ids, its runtime folder and a home
  // folder of its own (inside the runtime folder's parent, owned by the user).
  const std::string& user() const { return user_; }
  uid_t uid() const { return uid_; }
  const std::string& runtimeDirectory() const { return runtime_; }
  const std::string& home() const { return home_; }
  // "HEADLESS-1"
  const std::string& outputName() const { return output_; }
  // XWayland's DISPLAY (":N"), with Options::xwayland; else "".
  const std::string& xDisplay() const { return xDisplay_; }

  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
  // XDG_CURRENT_DESKTOP=sway (ombrel-test with a portal back-end of the tests), XDG_SESSION_TYPE=wayland, SWAYSOCK (for
  // swaymsg), XDG_CONFIG_HOME, HOME, and DISPLAY: XWayland's, else unset ("" means: leave it out).
  std::map<std::string, std::string> environment() const;

  // Starts a program as the session's user with the session's environment
  // (plus `extra`); it lives until the caller drops it. Its standard input
  // is a pipe when `pipeStdin`.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& extra = {}, bool pipeStdin = false);
  // Runs a program as the session's user to its end; its standard output.
  // `status` receives the exit status (-1 on time-out).
  std::string run(const std::vector<std::string>& arguments, int* status = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Keeps the desktop changing until the returned program is dropped: the
  // background switches between two colours ten times a second (compositors
  // send screen casts' pictures when something changed).
  std::unique_ptr<ChildProcess> keepChanging();
  // A screenshot of the whole output as a PNG file (grim); false when grim
  // failed or is not installed.
  bool screenshot(const std::string& png);
  // Sends a signal to a program started by start() (the program itself,
  // not the runuser in front of it).
  void signal(ChildProcess& child, int sig);
  // Whether the session bus has an owner for `name` right now.
  bool busNameOwned(const std::string& name);

  // What the daemons wrote to standard error, for a failing test's message.
  std::string logs();

  // The daemons, for tests that end one on purpose.
  enum class Daemon { bus, pipewire, wireplumber, compositor, portalBackend, portal };
  ChildProcess& daemon(Daemon which);
  // Starts a daemon again after a test ended it, and waits until it is ready.
  void restart(Daemon which);

 private:
  void startDaemon(Daemon which);
  std::vector<std::string> asUser(const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& extra) const;

  Options options_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switchUser_ = false;
  TempDir dir_;
  std::string runtime_, home_, config_;
  std::string output_ = "HEADLESS-1";
  std::string xDisplay_;
  std::string wayland_ = "wayland-1";
  std::string swaySocket_;
  std::string bus_;
  std::map<Daemon, std::unique_ptr<ChildProcess>> daemons_;
};

}  // namespace ombrel::testing
