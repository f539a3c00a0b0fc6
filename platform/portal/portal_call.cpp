#include "platform/portal/portal_call.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace ombrel::portal::call {

std::string token() {
  static std::atomic<unsigned> counter{0};
  return "ombrel" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The caller's unique name without its colon, dots as underscores.
std::string requestPath(const std::string& uniqueName, const std::string& handleToken) {
  std::string sender = uniqueName;
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kDesktopPath) + "/request/" + sender + "/" + handleToken;
}

bool serveUntil(sdbus::IConnection& connection, Clock::time_point deadline, const std::function<bool()>& done,
                const std::function<bool()>& abandon, const std::string& what) {
  for (;;) {
    if (abandon && abandon()) throw PortalError(PortalError::Kind::abandoned, "the " + what + " was given up");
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

std::unique_ptr<sdbus::IConnection> sessionBus() {
  try {
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& error) {
    throw PortalError(PortalError::Kind::unavailable, "no session bus: " + describe(error));
  }
}

Request::Request(sdbus::IConnection& connection, const std::string& path, const std::function<bool()>& abandon,
                 std::string what)
    : connection_(connection), abandon_(abandon), what_(std::move(what)) {
  listen(path);
}

void Request::made(const std::string& path) {
  if (path != path_) listen(path);
}

std::pair<uint32_t, Options> Request::wait(Clock::time_point deadline, const std::string& step) {
  if (!serveUntil(connection_, deadline, [&] { return answer_.has_value(); }, abandon_, what_))
    throw PortalError(PortalError::Kind::failed, "the " + what_ + " portal did not answer (" + step + ")");
  return std::move(*answer_);
}

void Request::listen(const std::string& path) {
  path_ = path;
  proxies_.push_back(sdbus::createProxy(connection_, kDesktop, path));
  proxies_.back()->uponSignal("Response").onInterface(kRequest).call([this](uint32_t code, Options results) {
    if (!answer_) answer_.emplace(code, std::move(results));
  });
  proxies_.back()->finishRegistration();
}

void check(uint32_t code, const std::string& step, const std::string& what) {
  if (code == 0) return;
  if (code == 1) throw PortalError(PortalError::Kind::cancelled, "the " + what + " was declined");
  throw PortalError(PortalError::Kind::failed, "the " + what + " portal refused it (" + step + ")", step);
}

std::vector<CastSource> streams(const Options& results) {
  using Stream = sdbus::Struct<uint32_t, Options>;
  std::vector<CastSource> out;
  for (const auto& stream : read<std::vector<Stream>>(results, "streams").value_or(std::vector<Stream>{})) {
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
    out.push_back(source);
  }
  return out;
}

}  // namespace ombrel::portal::call
