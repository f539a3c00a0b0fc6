#include "platform/portal/portal_session.hpp"

#include <utility>

#include "platform/portal/portal_call.hpp"

namespace ombrel::portal::call {

PortalSession::PortalSession(Texts texts) : texts_(std::move(texts)), connection_(sessionBus()) {
  // A portal that hangs does not hold the caller for long.
  connection_->setMethodCallTimeout(std::chrono::seconds(10));
  desktop_ = sdbus::createProxy(*connection_, kDesktop, kDesktopPath);
  // The portal leaving the bus ends every session it made.
  bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bus_->uponSignal("NameOwnerChanged")
      .onInterface("org.freedesktop.DBus")
      .call([this](const std::string& name, const std::string&, const std::string& owner) {
        if (name == kDesktop && owner.empty()) end("the " + texts_.what + " portal left the session");
      });
  bus_->finishRegistration();
}

PortalSession::~PortalSession() {
  if (closed_ || !session_) return;
  try {
    session_->callMethod("Close").onInterface(kSession).dontExpectReply();
    while (connection_->processPendingRequest()) {
    }
  } catch (const sdbus::Error&) {
    // The portal is gone: so is the session.
  }
}

void PortalSession::create(const char* interface, const std::function<bool()>& abandon) {
  auto results = step(*connection_, *desktop_, interface, "CreateSession",
                      Options{{"session_handle_token", sdbus::Variant(token())}}, kStepTime, abandon, texts_.what);
  auto session = read<std::string>(results, "session_handle");
  if (!session) throw PortalError(PortalError::Kind::failed, "the " + texts_.what + " portal made no session");
  path_ = *session;
  session_ = sdbus::createProxy(*connection_, kDesktop, path_);
  session_->uponSignal("Closed").onInterface(kSession).call([this](const Options&) { end(texts_.closed); });
  session_->finishRegistration();
}

int PortalSession::fd() const { return connection_->getEventLoopPollData().fd; }

void PortalSession::dispatch() {
  try {
    while (connection_->processPendingRequest()) {
    }
  } catch (const sdbus::Error& error) {
    end("the session bus failed: " + describe(error));
  }
}

void PortalSession::end(const std::string& why) {
  if (!closed_) closed_ = why;
}

}  // namespace ombrel::portal::call
