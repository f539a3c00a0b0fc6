#include "platform/portal/screen_cast.hpp"

#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace ombrel::portal {

namespace {

constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// How long the portal may take with a step that asks nobody.
constexpr auto kStepTime = std::chrono::seconds(30);

using Options = std::map<std::string, sdbus::Variant>;
using Clock = std::chrono::steady_clock;

std::string token() {
  static std::atomic<unsigned> counter{0};
  return "ombrel" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The object path of the request a call with this handle token makes: the
// caller's unique name without its colon, dots as underscores.
std::string requestPath(const std::string& uniqueName, const std::string& handleToken) {
  std::string sender = uniqueName;
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kDesktopPath) + "/request/" + sender + "/" + handleToken;
}

// Serves the connection until `done` holds or the deadline passes.
template <class Done>
bool serveUntil(sdbus::IConnection& connection, Clock::time_point deadline, Done done,
                const std::function<bool()>& abandon) {
  for (;;) {
    if (abandon && abandon()) throw PortalError(PortalError::Kind::abandoned, "the screen cast was given up");
    while (connection.processPendingRequest()) {
      if (done()) return true;
    }
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto poll = connection.getEventLoopPollData();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (auto relative = poll.getRelativeTimeout())
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*relative));
    pollfd p{poll.fd, poll.events, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100)) + 1);
  }
}

std::string describe(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
}

bool unavailableError(const sdbus::Error& error) {
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownProperty" ||
         name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// One portal request: the handler for its Response is in place before the
// call that makes it, so an early answer is never missed.
class Request {
 public:
  Request(sdbus::IConnection& connection, const std::string& path, const std::function<bool()>& abandon)
      : connection_(connection), abandon_(abandon) {
    listen(path);
  }

  // The call's returned request path, when the portal chose another one.
  void made(const std::string& path) {
    if (path != path_) listen(path);
  }

  std::pair<uint32_t, Options> wait(Clock::time_point deadline, const std::string& step) {
    if (!serveUntil(connection_, deadline, [&] { return answer_.has_value(); }, abandon_))
      throw PortalError(PortalError::Kind::failed, "the screen cast portal did not answer (" + step + ")");
    return std::move(*answer_);
  }

 private:
  void listen(const std::string& path) {
    path_ = path;
    proxies_.push_back(sdbus::createProxy(connection_, kDesktop, path));
    proxies_.back()->uponSignal("Response").onInterface(kRequest).call([this](uint32_t code, Options results) {
      if (!answer_) answer_.emplace(code, std::move(results));
    });
    proxies_.back()->finishRegistration();
  }

  sdbus::IConnection& connection_;
  const std::function<bool()>& abandon_;
  std::string path_;
  std::vector<std::unique_ptr<sdbus::IProxy>> proxies_;
  std::optional<std::pair<uint32_t, Options>> answer_;
};

void check(uint32_t code, const std::string& step) {
  if (code == 0) return;
  if (code == 1) throw PortalError(PortalError::Kind::cancelled, "the screen cast was declined");
  throw PortalError(PortalError::Kind::failed, "the screen cast portal refused it (" + step + ")");
}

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

std::unique_ptr<sdbus::IConnection> sessionBus() {
  try {
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& error) {
    throw PortalError(PortalError::Kind::unavailable, "no session bus: " + describe(error));
  }
}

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
  const std::string unique = connection.getUniqueName();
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
      const std::string handle = token();
      Request answer(connection, requestPath(unique, handle), request.abandon);
      Options options{{"handle_token", sdbus::Variant(handle)}, {"session_handle_token", sdbus::Variant(token())}};
      sdbus::ObjectPath made;
      desktop.callMethod("CreateSession").onInterface(kScreenCast).withArguments(options).storeResultsTo(made);
      answer.made(made);
      auto [code, results] = answer.wait(Clock::now() + kStepTime, "CreateSession");
      check(code, "CreateSession");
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
      const std::string handle = token();
      Request answer(connection, requestPath(unique, handle), request.abandon);
      Options options{{"handle_token", sdbus::Variant(handle)},
                      {"types", sdbus::Variant(request.sourceTypes & offer.sourceTypes)},
                      {"multiple", sdbus::Variant(request.multiple)}};
      if (offer.version >= 2) {
        uint32_t cursor = request.showCursor && (offer.cursorModes & 2) ? 2 : 1;
        if (offer.cursorModes & cursor) options["cursor_mode"] = sdbus::Variant(cursor);
      }
      if (offer.version >= 4) {
        if (request.persist) options["persist_mode"] = sdbus::Variant(uint32_t{2});
        if (request.restoreToken && !request.restoreToken->empty())
          options["restore_token"] = sdbus::Variant(*request.restoreToken);
      }
      sdbus::ObjectPath made;
      desktop.callMethod("SelectSources")
          .onInterface(kScreenCast)
          .withArguments(sdbus::ObjectPath(parts->sessionPath), options)
          .storeResultsTo(made);
      answer.made(made);
      auto [code, results] = answer.wait(Clock::now() + kStepTime, "SelectSources");
      check(code, "SelectSources");
    }

    // Start: the person chooses here, unless the token chose for them.
    {
      const std::string handle = token();
      Request answer(connection, requestPath(unique, handle), request.abandon);
      Options options{{"handle_token", sdbus::Variant(handle)}};
      sdbus::ObjectPath made;
      desktop.callMethod("Start")
          .onInterface(kScreenCast)
          .withArguments(sdbus::ObjectPath(parts->sessionPath), std::string(), options)
          .storeResultsTo(made);
      answer.made(made);
      auto [code, results] = answer.wait(Clock::now() + request.choosing, "Start");
      check(code, "Start");
      parts->restoreToken = read<std::string>(results, "restore_token");
      using Stream = sdbus::Struct<uint32_t, Options>;
      auto streams = read<std::vector<Stream>>(results, "streams");
      for (const auto& stream : streams.value_or(std::vector<Stream>{})) {
        CastSource source;
        source.node = std::get<0>(stream);
        const Options& properties = std::get<1>(stream);
        source.sourceType = read<uint32_t>(properties, "source_type").value_or(0);
        source.id = read<std::string>(properties, "id");
        if (auto position = read<sdbus::Struct<int32_t, int32_t>>(properties, "position")) {
          source.x = std::get<0>(*position);
          source.y = std::get<1>(*position);
        }
        if (auto size = read<sdbus::Struct<int32_t, int32_t>>(properties, "size")) {
          source.width = std::get<0>(*size);
          source.height = std::get<1>(*size);
        }
        parts->sources.push_back(source);
      }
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
