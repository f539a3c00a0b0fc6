#pragma once
// What the portal clients of this folder share: the session bus, the
// requests whose Response signals carry the portal's answers, and reading
// the answers' option maps. Internal to platform/portal.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/portal/screen_cast.hpp"

namespace ombrel::portal::call {

inline constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";
// How long the portal may take with a step that asks nobody.
inline constexpr auto kStepTime = std::chrono::seconds(30);

using Options = std::map<std::string, sdbus::Variant>;
using Clock = std::chrono::steady_clock;

// A fresh handle token of this process.
std::string token();
// The object path of the request a call with this handle token makes.
std::string requestPath(const std::string& uniqueName, const std::string& handleToken);
// Serves the connection until `done()` holds (true) or the deadline passes
// (false); throws PortalError abandoned once `abandon` says so. `what` names
// the portal's work in that error ("the screen cast").
bool serveUntil(sdbus::IConnection& connection, Clock::time_point deadline, const std::function<bool()>& done,
                const std::function<bool()>& abandon, const std::string& what);

std::string describe(const sdbus::Error& error);
// Whether the error says there is no such portal (rather than a failing one).
bool unavailableError(const sdbus::Error& error);
std::unique_ptr<sdbus::IConnection> sessionBus();

// One portal request: the handler for its Response is in place before the
// call that makes it, so an early answer is never missed.
class Request {
 public:
  // `what` names the portal in errors ("screen cast").
  Request(sdbus::IConnection& connection, const std::string& path, const std::function<bool()>& abandon,
          std::string what);
  // The call's returned request path, when the portal chose another one.
  void made(const std::string& path);
  std::pair<uint32_t, Options> wait(Clock::time_point deadline, const std::string& step);

 private:
  void listen(const std::string& path);

  sdbus::IConnection& connection_;
  const std::function<bool()>& abandon_;
  std::string what_;
  std::string path_;
  std::vector<std::unique_ptr<sdbus::IProxy>> proxies_;
  std::optional<std::pair<uint32_t, Options>> answer_;
};

// A Response code as the step's outcome: 0 passes, 1 is the person
// declining, anything else the portal refusing. `what` as for Request.
void check(uint32_t code, const std::string& step, const std::string& what);

template <class T>
std::optional<T> read(const Options& options, const std::string& key) {
  auto found = options.find(key);
  if (found == options.end()) return std::nullopt;
  try {
    return found->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// One step of a portal session: calls `method` of `interface` with `args`
// and the options (a handle token added), waits for its Response for at most
// `time` and checks it; its results.
template <class... Args>
Options step(sdbus::IConnection& connection, sdbus::IProxy& desktop, const char* interface, const std::string& method,
             Options options, Clock::duration time, const std::function<bool()>& abandon, const std::string& what,
             const Args&... args) {
  const std::string handle = token();
  Request answer(connection, requestPath(connection.getUniqueName(), handle), abandon, what);
  options["handle_token"] = sdbus::Variant(handle);
  sdbus::ObjectPath made;
  desktop.callMethod(method).onInterface(interface).withArguments(args..., options).storeResultsTo(made);
  answer.made(made);
  auto [code, results] = answer.wait(Clock::now() + time, method);
  check(code, method, what);
  return std::move(results);
}

// The streams of a Start answer ("streams": a(ua{sv})).
std::vector<CastSource> streams(const Options& results);

}  // namespace ombrel::portal::call
