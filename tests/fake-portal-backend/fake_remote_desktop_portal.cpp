// A stand-in for a desktop's portal back-end, as GNOME's would serve
// xdg-desktop-portal: org.freedesktop.impl.portal.RemoteDesktop and the
// ScreenCast parts a remote desktop session uses. It allows every session
// at once, casts one 1920x1080 monitor on a made-up stream node, and writes
// each input call it gets to standard output, one line each:
//   pointer_motion_absolute STREAM X Y | pointer_motion DX DY
//   pointer_button BUTTON STATE | pointer_axis DX DY FINISH
//   pointer_axis_discrete AXIS STEPS | keyboard_keycode KEYCODE STATE
//   keyboard_keysym KEYSYM STATE
// and the session's steps ("select_devices TYPES restored|new", "start",
// "closed"). A line "close" on standard input closes every session from the
// desktop's side.
// With --cast it serves plain screen casts as well, each a PipeWire stream of
// its own (a moving test pattern, tests/fake-portal-backend/pattern_stream):
// it chooses a window (1280x720) when the caller's types include windows,
// else the monitor (1920x1080), and writes down "cast_select_sources TYPES"
// and "cast_start SOURCE_TYPE WIDTHxHEIGHT".
//   --name NAME           the bus name (org.freedesktop.impl.portal.desktop.ombreltest)
//   --no-remote-desktop   serves only the screen cast
//   --devices N           the device types it offers (3: keyboard and pointer)
//   --no-screens          takes a remote desktop session's SelectSources but
//                         casts nothing on it (its Start gives no streams)
//   --cast                plain screen casts, through PipeWire (see above)
//   --source-types N      the source types it offers (1: monitors; 3 adds windows)
#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "tests/fake-portal-backend/pattern_stream.hpp"

namespace {

using Options = std::map<std::string, sdbus::Variant>;
using Answer = std::tuple<uint32_t, Options>;

constexpr const char* kRemoteDesktop = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.impl.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.impl.portal.Session";
constexpr uint32_t kStreamNode = 57;
constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int32_t kWindowWidth = 1280, kWindowHeight = 720;
constexpr uint32_t kMonitor = 1, kWindow = 2;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

struct Session {
  std::unique_ptr<sdbus::IObject> object;
  uint32_t devices = 0;
  uint32_t persistMode = 0;
  bool screens = false;
  bool remote = false;  // a remote desktop session (else a plain screen cast)
  uint32_t sourceTypes = 0;  // a plain cast's SelectSources types
  std::unique_ptr<ombrel::testing::PatternStream> pattern;
};

class Backend {
 public:
  struct Settings {
    bool remoteDesktop = true;
    uint32_t devices = 3;
    bool screens = true;
    bool cast = false;
    uint32_t sourceTypes = kMonitor;
  };

  Backend(sdbus::IConnection& connection, const Settings& settings)
      : connection_(connection), devices_(settings.devices), screens_(settings.screens), cast_(settings.cast),
        sourceTypes_(settings.sourceTypes) {
    const bool remoteDesktop = settings.remoteDesktop;
    object_ = sdbus::createObject(connection, "/org/freedesktop/portal/desktop");
    if (remoteDesktop) registerRemoteDesktop();
    registerScreenCast();
    object_->finishRegistration();
  }

  // Closes every session from the desktop's side.
  void closeAll() {
    for (auto& [path, session] : sessions_) session.object->emitSignal("Closed").onInterface(kSession);
    say("closed");
  }

 private:
  Answer createSession(const sdbus::ObjectPath& path, bool remote) {
    Session session;
    session.remote = remote;
    session.object = sdbus::createObject(connection_, path);
    // Called by the portal when its client closes the session.
    session.object->registerMethod("Close").onInterface(kSession).implementedAs([this, path] {
      if (Session* closing = find(path)) closing->pattern.reset();
      say("session_closed");
    });
    session.object->registerSignal("Closed").onInterface(kSession);
    session.object->registerProperty("version").onInterface(kSession).withGetter([] { return uint32_t(1); });
    session.object->finishRegistration();
    sessions_[path] = std::move(session);
    return {0u, Options{{"session_id", sdbus::Variant(std::string(path))}}};
  }

  Session* find(const sdbus::ObjectPath& path) {
    auto found = sessions_.find(path);
    return found == sessions_.end() ? nullptr : &found->second;
  }

  void registerRemoteDesktop() {
    object_->registerMethod("CreateSession")
        .onInterface(kRemoteDesktop)
        .implementedAs([this](const sdbus::ObjectPath&, const sdbus::ObjectPath& session, const std::string&,
                              const Options&) { return createSession(session, true); });
    object_->registerMethod("SelectDevices")
        .onInterface(kRemoteDesktop)
        .implementedAs([this](const sdbus::ObjectPath&, const sdbus::ObjectPath& path, const std::string&,
                              const Options& options) -> Answer {
          Session* session = find(path);
          if (!session) return {2u, Options{}};
          auto types = options.find("types");
          session->devices = types == options.end() ? 7u : types->second.get<uint32_t>();
          auto persist = options.find("persist_mode");
          session->persistMode = persist == options.end() ? 0u : persist->second.get<uint32_t>();
          bool restored = options.count("restore_data") > 0;
          say("select_devices " + std::to_string(session->devices) + (restored ? " restored" : " new"));
          return {0u, Options{}};
        });
    object_->registerMethod("Start")
        .onInterface(kRemoteDesktop)
        .implementedAs([this](const sdbus::ObjectPath&, const sdbus::ObjectPath& path, const std::string&,
                              const std::string&, const Options&) -> Answer {
          Session* session = find(path);
          if (!session) return {2u, Options{}};
          Options results{{"devices", sdbus::Variant(session->devices)}};
          if (session->screens) {
            Options stream{{"source_type", sdbus::Variant(uint32_t(1))},
                           {"position", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(0, 0))},
                           {"size", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(kWidth, kHeight))}};
            std::vector<sdbus::Struct<uint32_t, Options>> streams{{kStreamNode, stream}};
            results["streams"] = sdbus::Variant(streams);
          }
          if (session->persistMode > 0) {
            results["persist_mode"] = sdbus::Variant(session->persistMode);
            results["restore_data"] = sdbus::Variant(sdbus::Struct<std::string, uint32_t, sdbus::Variant>(
                std::string("ombrel-fake"), 1u, sdbus::Variant(std::string("monitor"))));
          }
          say("start");
          return {0u, results};
        });
    object_->registerMethod("NotifyPointerMotion")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options&, double dx, double dy) {
          say("pointer_motion " + number(dx) + " " + number(dy));
        });
    object_->registerMethod("NotifyPointerMotionAbsolute")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options&, uint32_t stream, double x, double y) {
          say("pointer_motion_absolute " + std::to_string(stream) + " " + number(x) + " " + number(y));
        });
    object_->registerMethod("NotifyPointerButton")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options&, int32_t button, uint32_t state) {
          say("pointer_button " + std::to_string(button) + " " + std::to_string(state));
        });
    object_->registerMethod("NotifyPointerAxis")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options& options, double dx, double dy) {
          auto finish = options.find("finish");
          bool finished = finish != options.end() && finish->second.get<bool>();
          say("pointer_axis " + number(dx) + " " + number(dy) + " " + (finished ? "1" : "0"));
        });
    object_->registerMethod("NotifyPointerAxisDiscrete")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options&, uint32_t axis, int32_t steps) {
          say("pointer_axis_discrete " + std::to_string(axis) + " " + std::to_string(steps));
        });
    object_->registerMethod("NotifyKeyboardKeycode")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options&, int32_t keycode, uint32_t state) {
          say("keyboard_keycode " + std::to_string(keycode) + " " + std::to_string(state));
        });
    object_->registerMethod("NotifyKeyboardKeysym")
        .onInterface(kRemoteDesktop)
        .implementedAs([](const sdbus::ObjectPath&, const Options&, int32_t keysym, uint32_t state) {
          char text[16];
          std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(keysym));
          say(std::string("keyboard_keysym ") + text + " " + std::to_string(state));
        });
    object_->registerProperty("AvailableDeviceTypes").onInterface(kRemoteDesktop).withGetter([this] { return devices_; });
    object_->registerProperty("version").onInterface(kRemoteDesktop).withGetter([] { return uint32_t(2); });
  }

  void registerScreenCast() {
    object_->registerMethod("CreateSession")
        .onInterface(kScreenCast)
        .implementedAs([this](const sdbus::ObjectPath&, const sdbus::ObjectPath& session, const std::string&,
                              const Options&) { return createSession(session, false); });
    // Sources of a remote desktop session: the one monitor.
    object_->registerMethod("SelectSources")
        .onInterface(kScreenCast)
        .implementedAs([this](const sdbus::ObjectPath&, const sdbus::ObjectPath& path, const std::string&,
                              const Options& options) -> Answer {
          Session* session = find(path);
          if (!session) return {2u, Options{}};
          if (!session->remote) {
            auto types = options.find("types");
            session->sourceTypes = types == options.end() ? kMonitor : types->second.get<uint32_t>();
            say("cast_select_sources " + std::to_string(session->sourceTypes));
            return {cast_ ? 0u : 2u, Options{}};
          }
          // (Refusing it would make the portal close the whole session.)
          session->screens = screens_;
          say("select_sources");
          return {0u, Options{}};
        });
    // A plain screen cast: a window where windows are asked for, else the monitor.
    object_->registerMethod("Start")
        .onInterface(kScreenCast)
        .implementedAs([this](const sdbus::ObjectPath&, const sdbus::ObjectPath& path, const std::string&,
                              const std::string&, const Options&) -> Answer {
          Session* session = find(path);
          if (!cast_ || !session || session->remote) return {2u, Options{}};
          const uint32_t type = session->sourceTypes & sourceTypes_ & kWindow ? kWindow : kMonitor;
          const int32_t width = type == kWindow ? kWindowWidth : kWidth;
          const int32_t height = type == kWindow ? kWindowHeight : kHeight;
          try {
            session->pattern = std::make_unique<ombrel::testing::PatternStream>(width, height, 30);
          } catch (const std::exception& error) {
            std::cerr << "fake-remote-desktop-portal: " << error.what() << "\n";
            return {2u, Options{}};
          }
          Options stream{{"source_type", sdbus::Variant(type)},
                         {"size", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(width, height))}};
          if (type == kMonitor) stream["position"] = sdbus::Variant(sdbus::Struct<int32_t, int32_t>(0, 0));
          std::vector<sdbus::Struct<uint32_t, Options>> streams{{session->pattern->node(), stream}};
          say("cast_start " + std::to_string(type) + " " + std::to_string(width) + "x" + std::to_string(height));
          return {0u, Options{{"streams", sdbus::Variant(streams)}}};
        });
    object_->registerProperty("AvailableSourceTypes").onInterface(kScreenCast).withGetter([this] {
      return sourceTypes_;
    });
    object_->registerProperty("AvailableCursorModes").onInterface(kScreenCast).withGetter([this] { return devices_; });
    object_->registerProperty("version").onInterface(kScreenCast).withGetter([] { return uint32_t(4); });
  }

  sdbus::IConnection& connection_;
  uint32_t devices_;
  bool screens_;
  bool cast_;
  uint32_t sourceTypes_;
  std::unique_ptr<sdbus::IObject> object_;
  std::map<std::string, Session> sessions_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = "org.freedesktop.impl.portal.desktop.ombreltest";
  Backend::Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--devices" && i + 1 < argc) {
      settings.devices = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--source-types" && i + 1 < argc) {
      settings.sourceTypes = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--cast") {
      settings.cast = true;
    } else if (arg == "--no-screens") {
      settings.screens = false;
    } else if (arg == "--no-remote-desktop") {
      settings.remoteDesktop = false;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  try {
    auto connection = sdbus::createSessionBusConnection();
    Backend backend(*connection, settings);
    connection->requestName(name);
    std::cerr << "serving " << name << std::endl;
    // One thread serves the bus and reads standard input.
    std::string input;
    bool reading = true;
    for (;;) {
      while (connection->processPendingRequest()) {
      }
      auto data = connection->getEventLoopPollData();
      pollfd fds[2] = {{data.fd, data.events, 0}, {reading ? 0 : -1, POLLIN, 0}};
      int timeout = data.timeout_usec == UINT64_MAX ? -1 : 100;
      if (::poll(fds, 2, timeout) < 0) continue;
      if (fds[1].revents) {
        char buffer[256];
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) reading = false;
        if (n > 0) input.append(buffer, static_cast<std::size_t>(n));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
          if (input.substr(0, end) == "close") backend.closeAll();
          input.erase(0, end + 1);
        }
      }
    }
  } catch (const sdbus::Error& error) {
    std::cerr << "fake-remote-desktop-portal: " << error.getMessage() << "\n";
    return 1;
  }
}
