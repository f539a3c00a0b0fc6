#pragma once
// A screen cast through the desktop's ScreenCast portal
// (org.freedesktop.portal.ScreenCast): a portal session, the sources the
// person chose (or the ones a restore token names, so that they choose once),
// and the PipeWire connection whose video streams carry the pictures.
//
// A session is used from one thread at a time. Its bus connection is served
// by whoever holds it: the opening waits for the portal's answers itself, and
// a running cast puts `fd()` into its poll and calls `dispatch()` when it is
// readable, which notices the portal closing the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::portal {

// Source types of the portal (bits).
inline constexpr uint32_t kMonitorSource = 1;
inline constexpr uint32_t kWindowSource = 2;
inline constexpr uint32_t kVirtualSource = 4;

class PortalError : public std::runtime_error {
 public:
  enum class Kind {
    unavailable,  // no session bus, no portal, or no ScreenCast portal
    cancelled,    // the person declined (or closed the chooser)
    failed,       // the portal answered with an error
    abandoned,    // the caller gave up waiting (ScreenCastRequest::abandon)
  };
  // `step`: the portal's method that refused (its Response said so), if any.
  PortalError(Kind kind, const std::string& text, std::string step = {})
      : std::runtime_error(text), kind_(kind), step_(std::move(step)) {}
  Kind kind() const { return kind_; }
  // The method whose answer refused ("Start", "SelectSources", ...), or "".
  const std::string& refusedStep() const { return step_; }

 private:
  Kind kind_;
  std::string step_;
};

// What the desktop's ScreenCast portal offers (its properties).
struct ScreenCastOffer {
  uint32_t version = 0;
  uint32_t sourceTypes = 0;  // kMonitorSource | kWindowSource | kVirtualSource
  uint32_t cursorModes = 0;  // 1 hidden, 2 embedded, 4 metadata
};
// Reads the offer from the session bus. Throws PortalError (unavailable).
ScreenCastOffer screenCastOffer();
// Whether the portal of wlroots desktops (xdg-desktop-portal-wlr, which the
// desktop portal starts for such a desktop's screen casts) is on the
// session bus.
bool wlrootsPortalRuns();

struct ScreenCastRequest {
  uint32_t sourceTypes = kMonitorSource;
  bool multiple = false;
  bool showCursor = true;  // drawn into the pictures, where the portal can
  // A token from an earlier cast: the same sources again without asking.
  std::optional<std::string> restoreToken;
  // How long the token the portal gives stays valid (portal version 4):
  // 0 no token, 1 while this program runs, 2 until revoked.
  uint32_t persistMode = 2;
  // How long the person may take to choose.
  std::chrono::milliseconds choosing{std::chrono::seconds(120)};
  // Asked while waiting for the portal (at least ten times a second): true
  // ends the wait with PortalError abandoned.
  std::function<bool()> abandon;
};

struct CastSource {
  uint32_t node = 0;  // the PipeWire node of its video stream
  uint32_t sourceType = 0;
  std::optional<std::string> id;  // the portal's stable id for it, if any
  int x = 0, y = 0;  // its place in the desktop's layout, when the portal says
  int width = 0, height = 0;  // its size, when the portal says
};

class ScreenCastSession {
 public:
  // Opens a session and starts the cast; blocks until the portal answered.
  // Throws PortalError.
  static std::unique_ptr<ScreenCastSession> open(const ScreenCastRequest& request);
  ~ScreenCastSession();  // closes the portal session
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const std::vector<CastSource>& sources() const;
  // The token the portal gave for choosing these sources again, if any.
  const std::optional<std::string>& restoreToken() const;
  // A connection to the PipeWire server that carries the cast's streams (the
  // caller owns the descriptor). Throws PortalError.
  int openPipeWireRemote();

  // The bus connection's descriptor, for poll (readable: call dispatch()).
  int fd() const;
  // Serves the bus connection without waiting.
  void dispatch();
  // Why the cast ended on the portal's side (the session closed, or the
  // portal left the bus), once it did.
  std::optional<std::string> closed() const;

  struct Parts;

 private:
  explicit ScreenCastSession(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace ombrel::portal
