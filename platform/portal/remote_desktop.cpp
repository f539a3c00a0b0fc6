#include "platform/portal/remote_desktop.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <utility>

#include "platform/portal/portal_call.hpp"
#include "platform/portal/portal_session.hpp"

namespace ombrel::portal {

namespace {

using namespace call;

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kWhat = "remote desktop";
// How long the portal may take to take one input call (microseconds).
constexpr uint64_t kNotifyTime = 2'000'000;

RemoteDesktopOffer readOffer(sdbus::IConnection& connection) {
  try {
    auto desktop = sdbus::createProxy(connection, kDesktop, kDesktopPath);
    RemoteDesktopOffer offer;
    offer.version = desktop->getProperty("version").onInterface(kRemoteDesktop).get<uint32_t>();
    offer.deviceTypes = desktop->getProperty("AvailableDeviceTypes").onInterface(kRemoteDesktop).get<uint32_t>();
    return offer;
  } catch (const sdbus::Error& error) {
    throw PortalError(unavailableError(error) ? PortalError::Kind::unavailable : PortalError::Kind::failed,
                      "the desktop has no remote desktop portal: " + describe(error));
  }
}

}  // namespace

struct RemoteDesktopSession::Parts {
  PortalSession portal{{kWhat, "the desktop closed the remote desktop session"}};
  uint32_t devices = 0;
  uint32_t version = 0;
  std::vector<CastSource> screens;
  std::optional<std::string> restoreToken;
  // Where pointerMotionTo last moved the pointer.
  std::optional<std::pair<double, double>> pointer;
};

RemoteDesktopOffer remoteDesktopOffer() {
  auto connection = sessionBus();
  return readOffer(*connection);
}

std::unique_ptr<RemoteDesktopSession> RemoteDesktopSession::open(const RemoteDesktopRequest& request) {
  auto parts = std::make_unique<Parts>();
  auto& connection = parts->portal.connection();
  auto& desktop = parts->portal.desktop();
  const RemoteDesktopOffer offer = readOffer(connection);
  const uint32_t devices = request.devices & offer.deviceTypes;
  parts->version = offer.version;
  if (devices == 0)
    throw PortalError(PortalError::Kind::unavailable, "the desktop's remote desktop portal offers no such devices");

  try {
    parts->portal.create(kRemoteDesktop, request.abandon);
    const sdbus::ObjectPath session = parts->portal.handle();

    {
      Options options{{"types", sdbus::Variant(devices)}};
      if (offer.version >= 2) {
        if (request.persistMode > 0 && request.persistMode <= 2)
          options["persist_mode"] = sdbus::Variant(request.persistMode);
        if (request.restoreToken && !request.restoreToken->empty())
          options["restore_token"] = sdbus::Variant(*request.restoreToken);
      }
      step(connection, desktop, kRemoteDesktop, "SelectDevices", options, kStepTime, request.abandon, kWhat, session);
    }

    // The screens on the same session (their persistence is the session's).
    // A portal that casts none still gives the keyboard and the buttons.
    if (request.screens) {
      try {
        step(connection, desktop, kScreenCast, "SelectSources",
             Options{{"types", sdbus::Variant(kMonitorSource)}, {"multiple", sdbus::Variant(false)}}, kStepTime,
             request.abandon, kWhat, session);
      } catch (const sdbus::Error& error) {
        if (!unavailableError(error)) throw;
      } catch (const PortalError& error) {
        if (error.kind() != PortalError::Kind::failed) throw;
      }
    }

    // The person allows it here, unless the token allowed it for them.
    {
      auto results = step(connection, desktop, kRemoteDesktop, "Start", Options{}, request.choosing, request.abandon,
                          kWhat, session, std::string());
      parts->devices = read<uint32_t>(results, "devices").value_or(0);
      parts->restoreToken = read<std::string>(results, "restore_token");
      parts->screens = streams(results);
      if (parts->devices == 0) throw PortalError(PortalError::Kind::failed, "the remote desktop portal allowed no devices");
    }
  } catch (const sdbus::Error& error) {
    throw PortalError(unavailableError(error) ? PortalError::Kind::unavailable : PortalError::Kind::failed,
                      "the remote desktop portal failed: " + describe(error));
  }
  return std::unique_ptr<RemoteDesktopSession>(new RemoteDesktopSession(std::move(parts)));
}

RemoteDesktopSession::RemoteDesktopSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

RemoteDesktopSession::~RemoteDesktopSession() = default;

uint32_t RemoteDesktopSession::devices() const { return parts_->devices; }
uint32_t RemoteDesktopSession::version() const { return parts_->version; }
const std::vector<CastSource>& RemoteDesktopSession::screens() const { return parts_->screens; }
const std::optional<std::string>& RemoteDesktopSession::restoreToken() const { return parts_->restoreToken; }

// Each call waits for the portal's answer before the next goes: the portal
// (xdg-desktop-portal 1.16) handles its callers' calls on threads of its own
// and passes on calls that arrive together in any order (a key's release
// before its press), but passes each on before it answers.
template <class... Args>
void RemoteDesktopSession::notify(const char* method, const Args&... args) {
  auto& portal = parts_->portal;
  if (portal.closed()) return;
  try {
    auto call = portal.desktop().createMethodCall(kRemoteDesktop, method);
    call << portal.handle();
    (call << ... << args);
    portal.desktop().callMethod(call, kNotifyTime);
  } catch (const sdbus::Error& error) {
    portal.dispatch();  // the desktop's closing, when that is why
    portal.end("the remote desktop portal failed: " + describe(error));
  }
}

void RemoteDesktopSession::pointerMotionAbsolute(uint32_t stream, double x, double y) {
  notify("NotifyPointerMotionAbsolute", Options{}, stream, x, y);
}

void RemoteDesktopSession::pointerMotion(double dx, double dy) { notify("NotifyPointerMotion", Options{}, dx, dy); }

void RemoteDesktopSession::pointerMotionTo(double x, double y) {
  auto& at = parts_->pointer;
  if (!at) {
    pointerMotion(-kAnchorDistance, -kAnchorDistance);
    at.emplace(0, 0);
  }
  const double dx = x - at->first, dy = y - at->second;
  if (dx != 0 || dy != 0) pointerMotion(dx, dy);
  at.emplace(x, y);
}

void RemoteDesktopSession::pointerButton(int32_t button, bool down) {
  notify("NotifyPointerButton", Options{}, button, uint32_t(down ? 1 : 0));
}

void RemoteDesktopSession::pointerAxis(double dx, double dy, bool finish) {
  notify("NotifyPointerAxis", Options{{"finish", sdbus::Variant(finish)}}, dx, dy);
}

void RemoteDesktopSession::pointerAxisDiscrete(bool horizontal, int32_t steps) {
  notify("NotifyPointerAxisDiscrete", Options{}, uint32_t(horizontal ? 1 : 0), steps);
}

void RemoteDesktopSession::keyboardKeycode(int32_t keycode, bool down) {
  notify("NotifyKeyboardKeycode", Options{}, keycode, uint32_t(down ? 1 : 0));
}

void RemoteDesktopSession::keyboardKeysym(uint32_t keysym, bool down) {
  notify("NotifyKeyboardKeysym", Options{}, static_cast<int32_t>(keysym), uint32_t(down ? 1 : 0));
}

int RemoteDesktopSession::fd() const { return parts_->portal.fd(); }
void RemoteDesktopSession::dispatch() { parts_->portal.dispatch(); }
std::optional<std::string> RemoteDesktopSession::closed() const { return parts_->portal.closed(); }

}  // namespace ombrel::portal
