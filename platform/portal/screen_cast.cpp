#include "platform/portal/screen_cast.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "platform/portal/pipewire_server.hpp"
#include "platform/portal/portal_call.hpp"
#include "platform/portal/portal_session.hpp"

namespace ombrel::portal {

namespace {

using namespace call;

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kWhat = "screen cast";

ScreenCastOffer readOffer(sdbus::IConnection& connection) {
  // The pictures travel through PipeWire: without it a portal either offers
  // no screen cast at all or never answers one.
  if (auto pipeWire = pipeWireUnreachable())
    throw PortalError(PortalError::Kind::unavailable,
                      *pipeWire +
                          ", and screen casts travel through PipeWire: start PipeWire and WirePlumber (systemctl "
                          "--user start pipewire wireplumber), then the desktop portal again (systemctl --user "
                          "restart xdg-desktop-portal)");
  try {
    auto desktop = sdbus::createProxy(connection, kDesktop, kDesktopPath);
    ScreenCastOffer offer;
    offer.version = desktop->getProperty("version").onInterface(kScreenCast).get<uint32_t>();
    offer.sourceTypes = desktop->getProperty("AvailableSourceTypes").onInterface(kScreenCast).get<uint32_t>();
    try {
      offer.cursorModes = desktop->getProperty("AvailableCursorModes").onInterface(kScreenCast).get<uint32_t>();
    } catch (const sdbus::Error&) {
      offer.cursorModes = 0;  // version 1 has none
    }
    return offer;
  } catch (const sdbus::Error& error) {
    throw PortalError(unavailableError(error) ? PortalError::Kind::unavailable : PortalError::Kind::failed,
                      "the desktop has no screen cast portal: " + describe(error));
  }
}

}  // namespace

struct ScreenCastSession::Parts {
  PortalSession portal{{kWhat, "the desktop closed the screen cast"}};
  std::vector<CastSource> sources;
  std::optional<std::string> restoreToken;
};

ScreenCastOffer screenCastOffer() {
  auto connection = sessionBus();
  return readOffer(*connection);
}

bool wlrootsPortalRuns() {
  try {
    auto connection = sessionBus();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.freedesktop.impl.portal.desktop.wlr"))
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  } catch (const PortalError&) {
    return false;
  }
}

std::unique_ptr<ScreenCastSession> ScreenCastSession::open(const ScreenCastRequest& request) {
  auto parts = std::make_unique<Parts>();
  auto& connection = parts->portal.connection();
  auto& desktop = parts->portal.desktop();
  const ScreenCastOffer offer = readOffer(connection);
  if ((offer.sourceTypes & request.sourceTypes) == 0)
    throw PortalError(PortalError::Kind::unavailable, "the desktop's screen cast portal offers no such sources");

  try {
    parts->portal.create(kScreenCast, request.abandon);
    const sdbus::ObjectPath session = parts->portal.handle();

    // SelectSources
    {
      Options options{{"types", sdbus::Variant(request.sourceTypes & offer.sourceTypes)},
                      {"multiple", sdbus::Variant(request.multiple)}};
      if (offer.version >= 2) {
        uint32_t cursor = request.showCursor && (offer.cursorModes & 2) ? 2 : 1;
        if (offer.cursorModes & cursor) options["cursor_mode"] = sdbus::Variant(cursor);
      }
      if (offer.version >= 4) {
        if (request.persistMode > 0 && request.persistMode <= 2)
          options["persist_mode"] = sdbus::Variant(request.persistMode);
        if (request.restoreToken && !request.restoreToken->empty())
          options["restore_token"] = sdbus::Variant(*request.restoreToken);
      }
      step(connection, desktop, kScreenCast, "SelectSources", options, kStepTime, request.abandon, kWhat,
           session);
    }

    // Start: the person chooses here, unless the token chose for them.
    {
      auto results = step(connection, desktop, kScreenCast, "Start", Options{}, request.choosing, request.abandon, kWhat,
                          session, std::string());
      parts->restoreToken = read<std::string>(results, "restore_token");
      parts->sources = streams(results);
      if (parts->sources.empty()) throw PortalError(PortalError::Kind::failed, "the screen cast portal chose nothing");
    }
  } catch (const sdbus::Error& error) {
    throw PortalError(unavailableError(error) ? PortalError::Kind::unavailable : PortalError::Kind::failed,
                      "the screen cast portal failed: " + describe(error));
  }
  return std::unique_ptr<ScreenCastSession>(new ScreenCastSession(std::move(parts)));
}

ScreenCastSession::ScreenCastSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ScreenCastSession::~ScreenCastSession() = default;

const std::vector<CastSource>& ScreenCastSession::sources() const { return parts_->sources; }
const std::optional<std::string>& ScreenCastSession::restoreToken() const { return parts_->restoreToken; }

int ScreenCastSession::openPipeWireRemote() {
  try {
    sdbus::UnixFd fd;
    parts_->portal.desktop().callMethod("OpenPipeWireRemote")
        .onInterface(kScreenCast)
        .withArguments(parts_->portal.handle(), Options{})
        .storeResultsTo(fd);
    return fd.release();
  } catch (const sdbus::Error& error) {
    throw PortalError(PortalError::Kind::failed, "the screen cast portal gave no PipeWire connection: " + describe(error));
  }
}

int ScreenCastSession::fd() const { return parts_->portal.fd(); }
void ScreenCastSession::dispatch() { parts_->portal.dispatch(); }
std::optional<std::string> ScreenCastSession::closed() const { return parts_->portal.closed(); }

}  // namespace ombrel::portal
