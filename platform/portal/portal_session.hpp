#pragma once
// One session of a desktop portal, as the screen cast and the remote desktop
// clients open them: a bus connection of its own, the portal's CreateSession,
// and the two ways the session ends on the desktop's side (its Closed signal,
// the portal leaving the bus). Closes the session when dropped, unless the
// desktop closed it first. Internal to platform/portal; one thread at a time.
#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::portal::call {

class PortalSession {
 public:
  // The texts a session's end is told by.
  struct Texts {
    std::string what;  // the portal's work in errors ("screen cast")
    std::string closed;  // the desktop closed it ("the desktop closed the screen cast")
  };

  // Connects to the session bus and watches the portal leave it. Throws PortalError.
  explicit PortalSession(Texts texts);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  sdbus::IConnection& connection() { return *connection_; }
  // The portal's desktop object.
  sdbus::IProxy& desktop() { return *desktop_; }

  // CreateSession of `interface`, waiting at most the portal's step time, and
  // the watch on the session's Closed signal. Throws PortalError, sdbus::Error.
  void create(const char* interface, const std::function<bool()>& abandon);
  // The session's handle, once created.
  sdbus::ObjectPath handle() const { return sdbus::ObjectPath(path_); }

  // The bus connection's descriptor, for poll (readable: call dispatch()).
  int fd() const;
  // Serves the bus connection without waiting: sends what is queued, takes in signals.
  void dispatch();
  // Ends the session on our side for `why`, unless it ended already.
  void end(const std::string& why);
  // Why the session ended, once it did.
  const std::optional<std::string>& closed() const { return closed_; }

 private:
  Texts texts_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> desktop_, bus_, session_;
  std::string path_;
  std::optional<std::string> closed_;
};

}  // namespace ombrel::portal::call
