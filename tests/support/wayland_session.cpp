/*
 * Builds a throw-away Wayland desktop in a temporary folder and runs programs in it. The
 * constructor writes the configuration of sway, the bus and the portals, then starts the daemons
 * one after another, waiting for a sign of life from each before the next, since later ones need
 * the earlier. Commands pass through start(), which has asUser() put the session's environment,
 * and under root the change of user, in front of them. Starting the compositor fills in the socket
 * names and the X display that environment() hands to whatever is started afterwards. The
 * destructor stops the daemons in the opposite order.
 */
#include "tests/support/wayland_session.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "ombrel-wayland-test";
// XDG_CURRENT_DESKTOP of a session with a portal back-end of the tests.
constexpr const char* kTestDesktop = "ombrel-test";

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kSystemPortalBackend = "/usr/libexec/xdg-desktop-portal-wlr";

// The portal back-end that scripts/setup.sh builds for the tests (it casts
// without DMA-BUF), else (or when asked for) Debian's.
std::string portalBackend(bool stock = false) {
  // The built path is fixed when the tests are compiled, so it may name a file that is not there;
  // then the system's back-end is used. castsScreens() compares this result to tell which of the
  // two it got.
  const std::string built = OMBREL_TESTS_PORTAL_BACKEND;
  return !stock && executable(built) ? built : kSystemPortalBackend;
}


// The test user, made on first use (several test programs may race to make
// it: whoever loses finds it made).
const passwd* testUser() {
  // getpwnam() returns storage that later look-ups overwrite, so the caller copies the fields it
  // needs at once.
  if (const passwd* found = ::getpwnam(kUser)) return found;
  ChildProcess::Options o;
  o.arguments = {XDisplay::which("useradd"), "--system", "--create-home", "--shell", "/usr/sbin/nologin", kUser};
  o.pipeStdin = false;
  ChildProcess add(std::move(o));
  // The exit status is not looked at: useradd also fails when another program made the user first,
  // so the second look-up decides.
  add.waitExit(std::chrono::seconds(30));
  const passwd* made = ::getpwnam(kUser);
  if (!made) throw std::runtime_error("could not make the test user " + std::string(kUser) + ": " + add.stderrText());
  return made;
}

// The mode is set by chmod because the umask cuts down the mode of newly made folders. Without
// root the ids passed are the process's own, which chown accepts. A folder that exists already is
// no error.
void makeFolder(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) {
  fs::create_directories(path);
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("could not prepare " + path.string());
}

// Writes one file that the session's user can read even when the tests run as root under a strict
// umask. The path must lie below a folder named "config", where the walk upwards ends.
void writeConfig(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
  // For config/dbus-1/services/x.service this opens "services" and "dbus-1" and stops at "config",
  // which makeFolder() has prepared. The walk starts at the parent, so sway's file, itself named
  // "config", does not end it early.
  for (fs::path folder = path.parent_path(); folder.filename() != "config" && folder.has_parent_path();
       folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
}

}  // namespace

// Collects every absent program instead of stopping at the first, so one message names them all.
// grim and Xwayland are not in the list: screenshot() and hasXWayland() look for those.
std::optional<std::string> WaylandSession::missing() {
  std::vector<std::string> absent;
  for (const char* program : {"sway", "swaymsg", "swaybg", "pipewire", "wireplumber", "pw-cli", "dbus-daemon", "dbus-send"})
    if (XDisplay::which(program).empty()) absent.push_back(program);
  for (const char* path : {kPortal, kSystemPortalBackend})
    if (!executable(path)) absent.push_back(path);
  // Only root changes to another user, so only root needs the tools for it.
  if (::getuid() == 0) {
    for (const char* program : {"runuser", "useradd"})
      if (XDisplay::which(program).empty()) absent.push_back(program);
  }
  if (absent.empty()) return std::nullopt;
  std::string text = "a Wayland test session needs what scripts/setup.sh installs; missing:";
  for (const auto& name : absent) text += " " + name;
  return text;
}

WaylandSession::WaylandSession(Options options) : options_(options) {
  // Checked before a user is made or a daemon started, so an incomplete machine gets the list
  // instead of a half-built session.
  if (auto absent = missing()) throw std::runtime_error(*absent);
  if (::getuid() == 0) {
    const passwd* user = testUser();
    user_ = user->pw_name;
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    switchUser_ = true;
  } else {
    // An id without an entry in the user database is no error: its number serves as the name.
    const passwd* self = ::getpwuid(::getuid());
    user_ = self ? self->pw_name : std::to_string(::getuid());
    uid_ = ::getuid();
    gid_ = ::getgid();
  }
  // The fixture's folder can be passed through (not read) by the user; the
  // runtime folder and the home folder are the user's own.
  ::chmod(dir_.path().c_str(), 0711);
  runtime_ = dir_.path() + "/run";
  home_ = dir_.path() + "/home";
  config_ = dir_.path() + "/config";
  // Programs that use XDG_RUNTIME_DIR expect it to belong to their user with mode 0700, hence the
  // session's ids here and not the tests'.
  makeFolder(runtime_, 0700, uid_, gid_);
  makeFolder(home_, 0700, uid_, gid_);
  // Stays with the user who runs the tests: the session reads its configuration but has no need to
  // write it.
  makeFolder(config_, 0755, ::getuid(), ::getgid());
  const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
  // With the defaults this gives "output HEADLESS-1 mode 1920x1080 position 0 0 bg #2a6fb8
  // solid_color". startDaemon() later waits for that name and width to appear.
  std::string sway = "output " + output_ + " mode " + size + " position 0 0 bg #" + kBackground + " solid_color\n";
  // XWayland starts when the first X program connects; sway sets DISPLAY
  // for the programs it runs.
  sway += options_.xwayland ? "xwayland enable\nexec_always printf %s \"$DISPLAY\" > " + runtime_ + "/x-display\n"
                            : "xwayland disable\n";
  // A light bar: the app's tray glyph is black.
  if (options_.tray) sway += "bar {\n  position top\n  tray_output *\n  colors {\n    background #e8e8e8\n  }\n}\n";
  writeConfig(config_ + "/sway/config", sway);
  // Shares the one output without a chooser; found through XDG_CONFIG_HOME
  // also by a back-end that the bus starts on demand.
  writeConfig(config_ + "/xdg-desktop-portal-wlr/config",
              "[screencast]\nchooser_type=none\noutput_name=" + output_ + "\n");
  // The address is settled before the bus runs: the same string goes into its configuration as the
  // place to listen and into environment() for the clients.
  bus_ = "unix:path=" + runtime_ + "/bus";
  // The bus starts the tests' portal back-end on demand, not Debian's.
  writeConfig(config_ + "/dbus-1/services/org.freedesktop.impl.portal.desktop.wlr.service",
              "[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.wlr\nExec=" +
                  portalBackend(options_.stockPortal) + "\n");
  // The session's own service folder stands before the standard ones because the bus takes the
  // first service file it finds for a name. Swapped, an installed back-end of the same name could
  // win.
  writeConfig(config_ + "/dbus-1/session.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n  <listen>" + bus_ + "</listen>\n"
              "  <servicedir>" + config_ + "/dbus-1/services</servicedir>\n"
              "  <standard_session_servicedirs/>\n"
              "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");

  // The tests' own back-end is the only one the portal reads (its version
  // 1.16 reads portal files from XDG_DESKTOP_PORTAL_DIR alone when set).
  if (const auto& backend = options_.portalBackend)
    writeConfig(config_ + "/portals/ombrel-test.portal", "[portal]\nDBusName=" + backend->busName +
                                                             "\nInterfaces=" + backend->interfaces +
                                                             "\nUseIn=" + kTestDesktop + "\n");

  // On a failure the daemons started so far end with their holders.
  if (options_.portalBackend) {
    std::vector<Daemon> daemons{Daemon::bus, Daemon::portalBackend, Daemon::portal};
    // Put in right after the bus, which gives bus, pipewire, wireplumber, portalBackend, portal:
    // the back-end finds PipeWire running when it starts.
    if (options_.portalBackend->pipewire) daemons.insert(daemons.begin() + 1, {Daemon::pipewire, Daemon::wireplumber});
    for (Daemon which : daemons) startDaemon(which);
    return;
  }
  // PipeWire and the compositor come before the portal back-end, which takes pictures from one and
  // streams them through the other. The portal itself comes last, as it calls the back-end.
  for (Daemon which : {Daemon::bus, Daemon::pipewire, Daemon::wireplumber, Daemon::compositor,
                       Daemon::portalBackend, Daemon::portal})
    startDaemon(which);
}

WaylandSession::~WaylandSession() {
  // The reverse of the start order, so that no daemon loses a service it still uses while it shuts
  // down.
  for (Daemon which : {Daemon::portal, Daemon::portalBackend, Daemon::compositor, Daemon::wireplumber,
                       Daemon::pipewire, Daemon::bus}) {
    auto found = daemons_.find(which);
    // A daemon may never have been started, or its holder may be empty after a restart() that
    // failed.
    if (found == daemons_.end() || !found->second) continue;
    signal(*found->second, SIGTERM);
    found->second->waitExit(std::chrono::seconds(5));
    found->second.reset();  // the rest of its process group goes with it
  }
  daemons_.clear();
}

// Built anew on each call because the compositor's values change when it starts. A program keeps
// the values of the moment it was started. asUser() turns an empty value into an unset variable.
std::map<std::string, std::string> WaylandSession::environment() const {
  return {{"WAYLAND_DISPLAY", wayland_},
          {"XDG_RUNTIME_DIR", runtime_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"XDG_CURRENT_DESKTOP", options_.portalBackend ? kTestDesktop : "sway"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"XDG_CONFIG_HOME", config_},
          {"SWAYSOCK", swaySocket_},
          {"HOME", home_},
          {"DISPLAY", xDisplay_}};
}

// Makes the full command line, for example: runuser -u ombrel-wayland-test -- env -u DISPLAY
// HOME=... sway, with the programs as paths. Without root it begins at env.
std::vector<std::string> WaylandSession::asUser(const std::vector<std::string>& arguments,
                                                const std::map<std::string, std::string>& extra) const {
  auto env = environment();
  // `extra` is laid over the session's values, so a caller can replace one, or unset it by passing
  // an empty text.
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> out;
  if (switchUser_) out = {XDisplay::which("runuser"), "-u", user_, "--"};
  out.push_back(XDisplay::which("env"));
  // Two passes, because env stops reading options at the first NAME=value: each "-u" has to stand
  // before the assignments.
  for (const auto& [key, value] : env) {
    if (value.empty()) {
      out.insert(out.end(), {"-u", key});
    }
  }
  for (const auto& [key, value] : env)
    if (!value.empty()) out.push_back(key + "=" + value);
  // An empty list throws std::out_of_range here. A name with a slash is used as it is; a bare one
  // is looked up with which().
  std::string program = arguments.at(0);
  if (program.find('/') == std::string::npos) program = XDisplay::which(program);
  out.push_back(program);
  out.insert(out.end(), arguments.begin() + 1, arguments.end());
  return out;
}

std::unique_ptr<ChildProcess> WaylandSession::start(const std::vector<std::string>& arguments,
                                                    const std::map<std::string, std::string>& extra, bool pipeStdin) {
  ChildProcess::Options o;
  o.arguments = asUser(arguments, extra);
  o.pipeStdin = pipeStdin;
  return std::make_unique<ChildProcess>(std::move(o));
}

// The output is returned whether the program succeeded or not, so a caller that must tell the
// difference passes `status`. The child is dropped on return, also after a time-out.
std::string WaylandSession::run(const std::vector<std::string>& arguments, int* status,
                                std::chrono::milliseconds timeout) {
  auto child = start(arguments);
  auto code = child->waitExit(timeout);
  if (status) *status = code.value_or(-1);
  return child->stdoutText();
}

std::unique_ptr<ChildProcess> WaylandSession::keepChanging() {
  // The quotes keep the shell from taking "#204080" as the start of a comment. The loop has no end
  // of its own.
  return start({"sh", "-c",
                "while :; do for c in '#204080' '#804020'; do swaymsg -q output " + output_ +
                    " bg \"$c\" solid_color; sleep 0.1; done; done"});
}

bool WaylandSession::screenshot(const std::string& png) {
  if (XDisplay::which("grim").empty()) return false;
  int status = -1;
  // grim writes to its standard output and the tests' process writes the file, so the path need
  // not be writable for the session's user. The file is touched only once grim has succeeded.
  std::string image = run({"grim", "-t", "png", "-"}, &status, std::chrono::seconds(30));
  if (status != 0 || image.empty()) return false;
  std::ofstream(png, std::ios::binary) << image;
  return true;
}

// Serves startDaemon() as the sign that a service is up. Asking for an owner does not make the bus
// start the service. A bus that cannot be reached counts as "no owner".
bool WaylandSession::busNameOwned(const std::string& name) {
  int status = 0;
  std::string out = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                        &status, std::chrono::seconds(10));
  return status == 0 && out.find("boolean true") != std::string::npos;
}

void WaylandSession::signal(ChildProcess& child, int sig) {
  // Without runuser the child is the program itself: env replaces its own process with it and
  // keeps the process id.
  if (!switchUser_) {
    child.signal(sig);
    return;
  }
  // runuser waits for its child and, once signalled itself, gives it two
  // seconds before killing it: the program gets the signal directly.
  const std::string pid = std::to_string(child.pid());
  // The kernel lists the direct children's ids here, separated by spaces. If runuser has none
  // left, the loop sends nothing.
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (long program; children >> program;) ::kill(static_cast<pid_t>(program), sig);
}

// Answers for a session with default options; `stockPortal` plays no part here.
bool WaylandSession::castsScreens() { return portalBackend() != kSystemPortalBackend; }

bool WaylandSession::hasXWayland() { return !XDisplay::which("Xwayland").empty(); }

// The blocks follow the order of the Daemon enum, as the map is sorted by it. A daemon that failed
// to start is not among them: its output is in the exception from startDaemon(). A new Daemon
// value needs a name here, or at() throws.
std::string WaylandSession::logs() {
  static const std::map<Daemon, std::string> names{{Daemon::bus, "dbus-daemon"},       {Daemon::pipewire, "pipewire"},
                                                   {Daemon::wireplumber, "wireplumber"}, {Daemon::compositor, "sway"},
                                                   {Daemon::portalBackend, "portal back-end"},
                                                   {Daemon::portal, "xdg-desktop-portal"}};
  std::string text;
  for (const auto& [which, child] : daemons_)
    if (child) text += "--- " + names.at(which) + ":\n" + child->stderrText();
  return text;
}

// The reference holds until restart() or the session's end. A daemon that died by itself is still
// returned, so a test can look at its exit.
ChildProcess& WaylandSession::daemon(Daemon which) {
  auto found = daemons_.find(which);
  if (found == daemons_.end() || !found->second) throw std::logic_error("that daemon is not running");
  return *found->second;
}

void WaylandSession::restart(Daemon which) {
  // The old values must go first: a leftover x-display file would be read as the new sway's
  // answer, and startDaemon() would accept a display that no longer exists.
  if (which == Daemon::compositor) {
    swaySocket_.clear();
    xDisplay_.clear();
    std::error_code ec;
    fs::remove(runtime_ + "/x-display", ec);
  }
  if (auto found = daemons_.find(which); found != daemons_.end() && found->second) {
    signal(*found->second, SIGTERM);
    found->second->waitExit(std::chrono::seconds(5));
    // Dropped before the new start, so the old process group does not hold the bus name or socket
    // that its successor needs. Daemons that depend on this one are left running.
    found->second.reset();
  }
  startDaemon(which);
}

// Each case starts the program, waits for proof that it serves, and only then stores it in
// daemons_. When the wait fails, the exception carries the program's standard error and the local
// holder ends the process.
void WaylandSession::startDaemon(Daemon which) {
  auto fail = [&](const std::string& what, ChildProcess& child) {
    throw std::runtime_error(what + " did not start: " + child.stderrText());
  };
  switch (which) {
    case Daemon::bus: {
      auto child = start({"dbus-daemon", "--config-file=" + config_ + "/dbus-1/session.conf", "--nofork", "--nopidfile",
                          "--print-address"});
      // The bus prints its address once it listens, so clients can connect from here on.
      if (!child->waitForStdout("unix:path=", kPatience)) fail("the session bus", *child);
      daemons_[which] = std::move(child);
      break;
    }
    case Daemon::pipewire: {
      auto child = start({"pipewire"});
      const std::string socket = runtime_ + "/pipewire-0";
      if (!eventually([&] { return fs::exists(socket); })) fail("PipeWire", *child);
      daemons_[which] = std::move(child);
      break;
    }
    case Daemon::wireplumber: {
      auto child = start({"wireplumber"});
      // Only the opening quote is matched, so a client name with something after "WirePlumber"
      // counts too.
      bool up = eventually([&] { return run({"pw-cli", "ls", "Client"}).find("\"WirePlumber") != std::string::npos; });
      if (!up) fail("WirePlumber", *child);
      daemons_[which] = std::move(child);
      break;
    }
    case Daemon::compositor: {
      // Headless with the pixman renderer needs neither a screen nor a GPU. The empty
      // WAYLAND_DISPLAY removes the name environment() would give, since sway makes that socket
      // itself.
      auto child = start({"sway", "--config", config_ + "/sway/config"},
                         {{"WLR_BACKENDS", "headless"}, {"WLR_RENDERER", "pixman"}, {"WLR_LIBINPUT_NO_DEVICES", "1"},
                          {"WAYLAND_DISPLAY", ""}});
      // The socket's name is the first free one in the private folder.
      // Its sockets' names: the first free Wayland name in the private
      // folder, and the IPC socket named after its process.
      bool listening = eventually([&] {
        std::string wayland, ipc;
        std::error_code ec;
        // The error code keeps a folder that changes during the walk from throwing; the next try
        // reads it again.
        for (fs::directory_iterator it(runtime_, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          // "wayland-1" is taken; its lock file "wayland-1.lock" is left out because of the dot.
          if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) wayland = name;
          if (name.rfind("sway-ipc.", 0) == 0 && name.ends_with(".sock")) ipc = it->path().string();
        }
        // Both names are stored together or not at all. The swaymsg calls below depend on them, as
        // run() passes SWAYSOCK from environment().
        if (wayland.empty() || ipc.empty()) return false;
        wayland_ = wayland;
        swaySocket_ = ipc;
        return true;
      });
      if (!listening) fail("sway", *child);
      const std::string size = "\"width\": " + std::to_string(options_.width);
      // An open socket does not yet mean a configured output, so sway is asked until it reports
      // the output's name and width.
      bool ready = eventually([&] {
        std::string outputs = run({"swaymsg", "-r", "-t", "get_outputs"});
        return outputs.find(output_) != std::string::npos && outputs.find(size) != std::string::npos;
      });
      if (!ready) fail("sway's output " + output_, *child);
      if (options_.xwayland) {
        const std::string written = runtime_ + "/x-display";
        bool known = eventually([&] {
          std::ifstream in(written);
          std::string name;
          // printf wrote no line end, yet getline still succeeds at the end of the file as long as
          // it read some text. The file may exist before its text does, so only a name such as
          // ":0" ends the wait; the comma then stores it and yields true.
          return std::getline(in, name) && name.rfind(':', 0) == 0 && (xDisplay_ = name, true);
        });
        if (!known) fail("XWayland's display", *child);
      }
      // Programs the bus starts on demand (a portal back-end started again)
      // find the compositor too.
      run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.UpdateActivationEnvironment",
           "dict:string:string:WAYLAND_DISPLAY," + wayland_ + ",XDG_CURRENT_DESKTOP,sway,XDG_SESSION_TYPE,wayland"});
      daemons_[which] = std::move(child);
      break;
    }
    case Daemon::portalBackend:
      // A back-end of the tests is ready when it owns the bus name its options give. Without one,
      // the case goes on into the portal's code, which serves both wlr's back-end and the portal.
      if (const auto& own = options_.portalBackend) {
        auto child = start(own->command, {}, true);
        if (!eventually([&] { return busNameOwned(own->busName); })) fail(own->busName, *child);
        daemons_[which] = std::move(child);
        break;
      }
      [[fallthrough]];
    case Daemon::portal: {
      const bool backend = which == Daemon::portalBackend;
      const std::string name = backend ? "org.freedesktop.impl.portal.desktop.wlr" : "org.freedesktop.portal.Desktop";
      std::map<std::string, std::string> portalEnvironment;
      if (options_.portalBackend) portalEnvironment["XDG_DESKTOP_PORTAL_DIR"] = config_ + "/portals";
      // The back-end logs at debug level so that logs() has something to show when a cast fails.
      auto child = backend ? start({portalBackend(options_.stockPortal), "-l", "DEBUG"}) : start({kPortal}, portalEnvironment);
      if (!eventually([&] { return busNameOwned(name); })) fail(name, *child);
      daemons_[which] = std::move(child);
      break;
    }
  }
}

}  // namespace ombrel::testing
