#include "platform/portal/screen_cast.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "platform/portal/portal_call.hpp"

namespace ombrel::portal {

namespace {

using namespace call;

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kWhat = "screen cast";

ScreenCastOffer readOffer(sdbus::IConnection& connection) {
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
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> desktop, session, bus;
  std::string sessionPath;
  std::vector<CastSource> sources;
  std::optional<std::string> restoreToken;
  std::optional<std::string> closed;
};

ScreenCastOffer screenCastOffer() {
  auto connection = sessionBus();
  return readOffer(*connection);
}

std::unique_ptr<ScreenCastSession> ScreenCastSession::open(const ScreenCastRequest& request) {
  auto parts = std::make_unique<Parts>();
  parts->connection = sessionBus();
  auto& connection = *parts->connection;
  // A portal that hangs does not hold the caller for long.
  connection.setMethodCallTimeout(std::chrono::seconds(10));
  const ScreenCastOffer offer = readOffer(connection);
  if ((offer.sourceTypes & request.sourceTypes) == 0)
    throw PortalError(PortalError::Kind::unavailable, "the desktop's screen cast portal offers no such sources");
  parts->desktop = sdbus::createProxy(connection, kDesktop, kDesktopPath);
  auto& desktop = *parts->desktop;

  // The portal leaving the bus ends every cast it made.
  parts->bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  Parts* raw = parts.get();
  parts->bus->uponSignal("NameOwnerChanged")
      .onInterface("org.freedesktop.DBus")
      .call([raw](const std::string& name, const std::string&, const std::string& owner) {
        if (name == kDesktop && owner.empty() && !raw->closed) raw->closed = "the screen cast portal left the session";
      });
  parts->bus->finishRegistration();

  try {
    // CreateSession
    {
      auto results = step(connection, desktop, kScreenCast, "CreateSession",
                          Options{{"session_handle_token", sdbus::Variant(token())}}, kStepTime, request.abandon, kWhat);
      auto session = read<std::string>(results, "session_handle");
      if (!session) throw PortalError(PortalError::Kind::failed, "the screen cast portal made no session");
      parts->sessionPath = *session;
    }
    parts->session = sdbus::createProxy(connection, kDesktop, parts->sessionPath);
    parts->session->uponSignal("Closed").onInterface(kSession).call([raw](const Options&) {
      if (!raw->closed) raw->closed = "the desktop closed the screen cast";
    });
    parts->session->finishRegistration();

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
           sdbus::ObjectPath(parts->sessionPath));
    }

    // Start: the person chooses here, unless the token chose for them.
    {
      auto results = step(connection, desktop, kScreenCast, "Start", Options{}, request.choosing, request.abandon, kWhat,
                          sdbus::ObjectPath(parts->sessionPath), std::string());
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

ScreenCastSession::~ScreenCastSession() {
  if (!parts_ || parts_->closed || !parts_->session) return;
  try {
    parts_->session->callMethod("Close").onInterface(kSession).dontExpectReply();
  } catch (const sdbus::Error&) {
    // The portal is gone: so is the session.
  }
}

const std::vector<CastSource>& ScreenCastSession::sources() const { return parts_->sources; }
const std::optional<std::string>& ScreenCastSession::restoreToken() const { return parts_->restoreToken; }

int ScreenCastSession::openPipeWireRemote() {
  try {
    sdbus::UnixFd fd;
    parts_->desktop->callMethod("OpenPipeWireRemote")
        .onInterface(kScreenCast)
        .withArguments(sdbus::ObjectPath(parts_->sessionPath), Options{})
        .storeResultsTo(fd);
    return fd.release();
  } catch (const sdbus::Error& error) {
    throw PortalError(PortalError::Kind::failed, "the screen cast portal gave no PipeWire connection: " + describe(error));
  }
}

int ScreenCastSession::fd() const { return parts_->connection->getEventLoopPollData().fd; }

void ScreenCastSession::dispatch() {
  try {
    while (parts_->connection->processPendingRequest()) {
    }
  } catch (const sdbus::Error& error) {
    if (!parts_->closed) parts_->closed = "the session bus failed: " + describe(error);
  }
}

std::optional<std::string> ScreenCastSession::closed() const { return parts_->closed; }

}  // namespace ombrel::portal
