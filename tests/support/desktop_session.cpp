#include "tests/support/desktop_session.hpp"

#include <fstream>

#include "tests/support/eventually.hpp"

namespace ombrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

DesktopSession::DesktopSession(const fs::path& home, Options options) : home_(home) {
  const fs::path bus = fs::path(folder_.path()) / "bus";
  address_ = "unix:path=" + bus.string();
  const fs::path config = fs::path(folder_.path()) / "session.conf";
  // No service directory: nothing is started on demand.
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n  <listen>" + address_ + "</listen>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  bus_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, {}, false, {}});
  if (!eventually([&] { return fs::exists(bus) && owned("org.freedesktop.DBus"); }, 20s)) {
    error_ = "the session bus did not start: " + bus_->stderrText();
    return;
  }
  if (options.keyring) {
    // An unlocked login keyring, its password given on standard input.
    keyring_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        {{"DBUS_SESSION_BUS_ADDRESS", address_},
         {"HOME", home_.string()},
         {"XDG_DATA_HOME", (home_ / ".local/share").string()},
         {"XDG_RUNTIME_DIR", folder_.path()}},
        true,
        {}});
    keyring_->writeStdin("ombrel-session");
    keyring_->closeStdin();
    if (!eventually([&] { return owned("org.freedesktop.secrets"); }, 20s)) {
      error_ = "the keyring did not start: " + keyring_->stderrText();
      return;
    }
  }
  if (options.accessibility && !startAccessibility()) error_ = "the accessibility bus did not start";
}

DesktopSession::~DesktopSession() {
  accessibility_.reset();
  keyring_.reset();
  bus_.reset();
}

std::map<std::string, std::string> DesktopSession::environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

bool DesktopSession::startAccessibility() {
  accessibility_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
      {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"HOME", home_.string()}, {"XDG_RUNTIME_DIR", folder_.path()}},
      false,
      {}});
  if (eventually([&] { return owned("org.a11y.Bus"); }, 20s)) return true;
  error_ = "the accessibility bus did not start: " + accessibility_->stderrText();
  return false;
}

bool DesktopSession::stopAccessibility() {
  accessibility_.reset();
  return eventually([&] { return !owned("org.a11y.Bus"); }, 20s);
}

std::string DesktopSession::run(const std::vector<std::string>& arguments, int* status, const std::string& input) const {
  ChildProcess child({arguments,
                      {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"HOME", home_.string()}},
                      !input.empty(),
                      {}});
  if (!input.empty()) {
    child.writeStdin(input);
    child.closeStdin();
  }
  auto code = child.waitExit(30s);
  if (status) *status = code.value_or(-1);
  return child.stdoutText();
}

bool DesktopSession::owned(const std::string& name) const {
  // Asking the bus, not the name, which would try to start its owner.
  return run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name})
             .find("boolean true") != std::string::npos;
}

}  // namespace ombrel::testing
