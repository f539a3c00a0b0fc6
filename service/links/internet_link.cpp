#include "service/links/internet_link.hpp"

#include "common/json_reading.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/runtime.hpp"

namespace ombrel::links {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Seconds = std::chrono::duration<double>;
constexpr auto asTuple = asio::as_tuple(use_awaitable);

namespace {

constexpr size_t maxMessage = 65536;
constexpr size_t tcpReadSize = 32768;
const std::string readyMessage = R"({"type":"ready"})";

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool asciiLabel(const std::string& label) {
  if (label.size() != 23) return false;
  for (unsigned char c : label)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<std::string> readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

InternetLinkSettings InternetLinkSettings::fromEnvironment() {
  InternetLinkSettings settings;
  if (const char* host = std::getenv("OMBREL_RELAY_HOST"); host && *host) {
    std::string value = host;
    size_t colon = value.rfind(':');
    if (colon != std::string::npos && value.find(':') == colon) {
      try {
        unsigned long port = std::stoul(value.substr(colon + 1));
        if (port > 0 && port <= 65535) {
          settings.port = uint16_t(port);
          value.resize(colon);
        }
      } catch (const std::exception&) {
      }
    }
    settings.host = value;
  }
  if (const char* label = std::getenv("OMBREL_RELAY_ROOM_LABEL"); label && asciiLabel(label)) settings.roomLabel = label;
  if (const char* label = std::getenv("OMBREL_RELAY_BEARER_LABEL"); label && asciiLabel(label))
    settings.bearerLabel = label;
  if (const char* ca = std::getenv("OMBREL_RELAY_CA_FILE"); ca && *ca) settings.caFile = ca;
  return settings;
}

std::optional<InternetPairingWindow> InternetPairingWindow::read(const fs::path& file) {
  auto text = readWhole(file);
  if (!text) return std::nullopt;
  auto json = ombrel::readJsonOrDiscarded(*text);
  if (!json.is_object()) return std::nullopt;
  auto code = json.find("code");
  auto expires = json.find("expires");
  if (code == json.end() || !code->is_string() || expires == json.end() || !expires->is_number()) return std::nullopt;
  return InternetPairingWindow{code->get<std::string>(), expires->get<double>()};
}

std::string InternetPairingApproval::json() const {
  nlohmann::json object{{"code", code}, {"expires", expires}, {"verification", verification}, {"approval", approval}};
  return object.dump();
}

std::optional<InternetPairingApproval> InternetPairingApproval::read(const fs::path& file) {
  auto text = readWhole(file);
  if (!text) return std::nullopt;
  auto json = ombrel::readJsonOrDiscarded(*text);
  if (!json.is_object()) return std::nullopt;
  InternetPairingApproval approval;
  for (auto [key, target] : {std::pair{"code", &approval.code}, std::pair{"verification", &approval.verification},
                             std::pair{"approval", &approval.approval}}) {
    auto member = json.find(key);
    if (member == json.end() || !member->is_string()) return std::nullopt;
    *target = member->get<std::string>();
  }
  auto expires = json.find("expires");
  if (expires == json.end() || !expires->is_number()) return std::nullopt;
  approval.expires = expires->get<double>();
  return approval;
}

Seconds nextInternetBackoff(Seconds previous, bool stable, const InternetLinkSettings& settings) {
  if (previous.count() <= 0 || stable) return settings.firstBackoff;
  return std::min(previous * 2, settings.backoffCap);
}

bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool isVerificationCode(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string InternetLink::digest(std::string_view label, std::span<const uint8_t> token) {
  std::vector<uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), token.begin(), token.end());
  return sha256Hex(input);
}

// ---------------------------------------------------------------------------

namespace {

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One relay connection: the websocket, the bridge's TCP connection and what
// the watchdog needs.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(asio::strand<asio::io_context::executor_type> strand, asio::ssl::context& tls)
      : strand(strand), ws(strand, tls) {}
  asio::strand<asio::io_context::executor_type> strand;
  Stream ws;
  std::optional<tcp::socket> bridge;
  bool closing = false;
  bool watchdogCancelled = false;
  std::shared_ptr<asio::steady_timer> watchdogTimer;

  // Starts the websocket's close once; the TCP socket goes down at the latest
  // a few seconds later whether or not the relay service answers.
  void closeWebsocket(websocket::close_code code) {
    if (closing) return;
    closing = true;
    auto self = shared_from_this();
    auto guard = std::make_shared<asio::steady_timer>(strand, std::chrono::seconds(5));
    guard->async_wait([self](const boost::system::error_code& error) {
      if (error) return;
      beast::get_lowest_layer(self->ws).close();
    });
    if (!ws.is_open()) {
      beast::get_lowest_layer(ws).close();
      guard->cancel();
      return;
    }
    ws.async_close(websocket::close_reason(code), [self, guard](const boost::system::error_code&) {
      guard->cancel();
      beast::get_lowest_layer(self->ws).close();
    });
  }

  void cancelBridge() {
    if (!bridge) return;
    boost::system::error_code ignored;
    bridge->shutdown(tcp::socket::shutdown_both, ignored);
    bridge->close(ignored);
  }
};

}  // namespace

struct InternetLink::State : std::enable_shared_from_this<InternetLink::State> {
  State(InternetLinkSettings settings, std::vector<uint8_t> token, std::string fingerprint, uint16_t port,
        fs::path directory)
      : strand(asio::make_strand(platform::workers())),
        tls(asio::ssl::context::tls_client),
        settings(std::move(settings)),
        token(std::move(token)),
        fingerprint(std::move(fingerprint)),
        port(port),
        directory(std::move(directory)) {
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (this->settings.caFile.empty())
      tls.set_default_verify_paths();
    else
      tls.load_verify_file(this->settings.caFile.string());
    tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::ssl::context tls;
  InternetLinkSettings settings;
  std::vector<uint8_t> token;
  std::string fingerprint;
  uint16_t port;
  fs::path directory;
  // The owner went away: no observer call may start after that.
  std::mutex observerLock;
  bool detached = false;
  bool roomStopped = false;
  bool pairingStopped = false;
  std::set<std::shared_ptr<asio::steady_timer>> roomSleeps, pairingSleeps;
  std::set<std::shared_ptr<Connection>> roomConnections, pairingConnections;

  // Sleeps on the steady clock; false when the sleep was interrupted.
  awaitable<bool> sleep(Seconds duration, std::set<std::shared_ptr<asio::steady_timer>>& registry) {
    auto timer = std::make_shared<asio::steady_timer>(strand);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
    registry.insert(timer);
    auto [error] = co_await timer->async_wait(asTuple);
    registry.erase(timer);
    co_return !error;
  }

  void stopRoom() {
    roomStopped = true;
    for (auto& timer : roomSleeps) timer->cancel();
    for (auto& connection : roomConnections) stopConnection(connection);
  }
  void stopPairing() {
    pairingStopped = true;
    for (auto& timer : pairingSleeps) timer->cancel();
    for (auto& connection : pairingConnections) stopConnection(connection);
  }
  static void stopConnection(const std::shared_ptr<Connection>& connection) {
    connection->watchdogCancelled = true;
    if (connection->watchdogTimer) connection->watchdogTimer->cancel();
    connection->cancelBridge();
    connection->closeWebsocket(websocket::close_code::normal);
    beast::get_lowest_layer(connection->ws).cancel();
  }

  awaitable<void> roomTask();
  awaitable<void> pairingTask();
  awaitable<void> serve(std::string path, std::string id, std::string auth,
                        std::optional<InternetPairingWindow> window, bool pairing);
  awaitable<void> open(std::shared_ptr<Connection> connection, const std::string& path, const std::string& id,
                       const std::string& auth);
  awaitable<void> watchdog(std::shared_ptr<Connection> connection, std::optional<InternetPairingWindow> window);
  awaitable<void> bridge(std::shared_ptr<Connection> connection);
  awaitable<void> approve(std::shared_ptr<Connection> connection, InternetPairingApproval record);
};

awaitable<void> InternetLink::State::roomTask() {
  auto self = shared_from_this();
  std::string roomId = digest(settings.roomLabel, token);
  std::string roomBearer = digest(settings.bearerLabel, token);
  Seconds delay = settings.firstBackoff;
  if (roomStopped) co_return;
  while (true) {
    auto stableAt = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(settings.stableAfter);
    std::string path = "room";
    std::optional<InternetPairingWindow> noWindow;
    co_await serve(path, roomId, roomBearer, noWindow, false);
    if (std::chrono::system_clock::now() >= stableAt) delay = settings.firstBackoff;
    co_await sleep(delay, roomSleeps);
    if (roomStopped) co_return;
    delay = std::min(delay * 2, settings.backoffCap);
  }
}

awaitable<void> InternetLink::State::pairingTask() {
  auto self = shared_from_this();
  fs::path file = directory / "link-pairing.json";
  while (!pairingStopped) {
    auto window = InternetPairingWindow::read(file);
    if (!window || !(window->expires > unixNow())) {
      co_await sleep(settings.windowPoll, pairingSleeps);
      continue;
    }
    std::string path = "pair";
    std::string code = window->code;
    co_await serve(path, code, fingerprint, window, true);
    co_await sleep(settings.pairingPause, pairingSleeps);
  }
}

awaitable<void> InternetLink::State::open(std::shared_ptr<Connection> connection, const std::string& path,
                                          const std::string& id, const std::string& auth) {
  auto& ws = connection->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.requestTimeout));
  tcp::resolver resolver(strand);
  std::string service = std::to_string(settings.port);
  auto endpoints = co_await resolver.async_resolve(settings.host, service, use_awaitable);
  co_await lowest.async_connect(endpoints, use_awaitable);
  lowest.socket().set_option(tcp::no_delay(true));
  auto* ssl = ws.next_layer().native_handle();
  SSL_set_tlsext_host_name(ssl, settings.host.c_str());
  boost::system::error_code error;
  asio::ip::make_address(settings.host, error);
  if (error)
    SSL_set1_host(ssl, settings.host.c_str());
  else
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), settings.host.c_str());
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
  lowest.expires_never();
  websocket::stream_base::timeout timeouts{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.requestTimeout),
      websocket::stream_base::none(), false};
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([id, auth](websocket::request_type& request) {
    request.set("x-ombrel-role", "mac");
    request.set("x-ombrel-session", id);
    request.set(beast::http::field::authorization, "Bearer " + auth);
  }));
  ws.read_message_max(maxMessage);
  std::string host = settings.host;
  if (settings.port != 443) host += ":" + std::to_string(settings.port);
  std::string target = "/connect/v1/" + path;
  co_await ws.async_handshake(host, target, use_awaitable);
}

awaitable<void> InternetLink::State::serve(std::string path, std::string id, std::string auth,
                                           std::optional<InternetPairingWindow> window, bool pairing) {
  auto self = shared_from_this();
  auto connection = std::make_shared<Connection>(strand, tls);
  auto& registry = pairing ? pairingConnections : roomConnections;
  registry.insert(connection);
  std::exception_ptr failure;
  try {
    co_await open(connection, path, id, auth);
    std::optional<InternetPairingWindow> watched;
    if (pairing) watched = window;
    asio::co_spawn(strand, watchdog(connection, watched), asio::detached);
    beast::flat_buffer first;
    co_await connection->ws.async_read(first, use_awaitable);
    if (!connection->ws.got_text()) throw LinkFailure("Invalid internet relay response");
    auto object = ombrel::readJsonOrThrow(beast::buffers_to_string(first.data()));
    bool texts = object.is_object();
    if (texts)
      for (auto& [key, value] : object.items())
        if (!value.is_string()) texts = false;
    if (!texts) throw LinkFailure("Invalid internet relay response");
    if (pairing) {
      auto type = object.find("type");
      auto verification = object.find("verification");
      auto approval = object.find("approval");
      if (type == object.end() || *type != "verify" || verification == object.end() || approval == object.end())
        throw LinkFailure("Invalid internet pairing request");
      if (!isUuidText(approval->get<std::string>())) throw LinkFailure("Invalid internet pairing request");
      if (!isVerificationCode(verification->get<std::string>())) throw LinkFailure("Invalid internet pairing request");
      InternetPairingApproval record;
      record.code = window->code;
      record.expires = window->expires;
      record.verification = verification->get<std::string>();
      record.approval = approval->get<std::string>();
      co_await approve(connection, std::move(record));
    } else {
      auto type = object.find("type");
      if (type == object.end() || *type != "ready") throw LinkFailure("Invalid internet relay response");
    }
    co_await bridge(connection);
  } catch (...) {
    failure = std::current_exception();
  }
  connection->cancelBridge();
  connection->watchdogCancelled = true;
  if (connection->watchdogTimer) connection->watchdogTimer->cancel();
  connection->closeWebsocket(websocket::close_code::normal);
  registry.erase(connection);
  std::lock_guard observer(observerLock);
  if (settings.onConnectionEnded && !detached) {
    std::string text;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        text = error.what();
        if (text.empty()) text = "error";
      } catch (...) {
        text = "error";
      }
    }
    settings.onConnectionEnded(path, text);
  }
}

awaitable<void> InternetLink::State::watchdog(std::shared_ptr<Connection> connection,
                                              std::optional<InternetPairingWindow> window) {
  auto self = shared_from_this();
  connection->watchdogTimer = std::make_shared<asio::steady_timer>(strand);
  auto tickDuration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.tick);
  uint64_t ticks = 0;
  while (!connection->watchdogCancelled) {
    connection->watchdogTimer->expires_after(tickDuration);
    auto [error] = co_await connection->watchdogTimer->async_wait(asTuple);
    if (error || connection->watchdogCancelled) co_return;
    if (window) {
      auto current = InternetPairingWindow::read(directory / "link-pairing.json");
      bool open = current && current->code == window->code && current->expires == window->expires &&
                  unixNow() < current->expires;
      if (!open) {
        connection->watchdogTimer->expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.windowGrace));
        co_await connection->watchdogTimer->async_wait(asTuple);
        if (!connection->watchdogCancelled) connection->closeWebsocket(websocket::close_code::going_away);
        co_return;
      }
    }
    ++ticks;
    if (settings.pingEveryTicks > 0 && ticks % uint64_t(settings.pingEveryTicks) == 0 && !connection->closing) {
      connection->ws.async_ping({}, [connection](const boost::system::error_code& error) {
        if (error) connection->closeWebsocket(websocket::close_code::going_away);
      });
    }
  }
}

namespace {

// Waits for two children; the first to end wakes the parent.
struct Pair {
  explicit Pair(asio::strand<asio::io_context::executor_type> strand) : wake(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  int finished = 0;
  std::exception_ptr firstFailure;
  bool firstDone = false;
  void done(std::exception_ptr failure) {
    if (!firstDone) {
      firstDone = true;
      firstFailure = failure;
    }
    ++finished;
    wake.cancel();
  }
  awaitable<void> waitFor(int count) {
    while (finished < count) {
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asTuple);
    }
  }
};

}  // namespace

awaitable<void> InternetLink::State::bridge(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  connection->bridge.emplace(strand);
  tcp::endpoint linkEndpoint(asio::ip::address_v4::loopback(), port);
  co_await connection->bridge->async_connect(linkEndpoint, use_awaitable);
  boost::system::error_code ignored;
  connection->bridge->set_option(tcp::no_delay(true), ignored);

  auto group = std::make_shared<Pair>(strand);
  auto relayToLink = [](std::shared_ptr<Connection> connection) -> awaitable<void> {
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      co_await connection->ws.async_read(buffer, use_awaitable);
      if (connection->ws.got_text()) co_return;
      auto data = buffer.data();
      co_await asio::async_write(*connection->bridge, data, use_awaitable);
    }
  };
  auto linkToRelay = [](std::shared_ptr<Connection> connection) -> awaitable<void> {
    std::vector<uint8_t> buffer(tcpReadSize);
    while (true) {
      auto target = asio::buffer(buffer);
      auto [error, count] = co_await connection->bridge->async_read_some(target, asTuple);
      if (count > 0) {
        connection->ws.binary(true);
        auto piece = asio::buffer(buffer.data(), count);
        co_await connection->ws.async_write(piece, use_awaitable);
      }
      if (error == asio::error::eof) co_return;
      if (error) throw boost::system::system_error(error);
    }
  };
  asio::co_spawn(strand, relayToLink(connection), [group](std::exception_ptr failure) { group->done(failure); });
  asio::co_spawn(strand, linkToRelay(connection), [group](std::exception_ptr failure) { group->done(failure); });
  co_await group->waitFor(1);
  connection->cancelBridge();
  connection->closeWebsocket(websocket::close_code::normal);
  co_await group->waitFor(2);
  if (group->firstFailure) std::rethrow_exception(group->firstFailure);
}

awaitable<void> InternetLink::State::approve(std::shared_ptr<Connection> connection, InternetPairingApproval record) {
  auto self = shared_from_this();
  fs::path pendingFile = directory / "link-pairing-pending.json";
  fs::path approvedFile = directory / "link-pairing-approved.json";
  writePrivate(record.json(), pendingFile);

  std::exception_ptr failure;
  auto ready = std::make_shared<Pair>(strand);
  try {
    // The headset's ready is read beside the approval wait, but the echo goes
    // out only once the user's approval has matched.
    auto readyWait = [](std::shared_ptr<Connection> connection) -> awaitable<void> {
      beast::flat_buffer buffer;
      co_await connection->ws.async_read(buffer, use_awaitable);
      if (!connection->ws.got_text() || beast::buffers_to_string(buffer.data()) != readyMessage)
        throw LinkFailure("The headset left internet pairing");
    };
    asio::co_spawn(strand, readyWait(connection), [ready](std::exception_ptr failure) { ready->done(failure); });

    double start = unixNow();
    double deadline = std::min(start + settings.approvalLimit.count(), record.expires);
    while (true) {
      if (ready->finished > 0 && ready->firstFailure) std::rethrow_exception(ready->firstFailure);
      if (!(unixNow() < deadline)) throw LinkFailure("Internet pairing approval expired");
      auto approved = InternetPairingApproval::read(approvedFile);
      if (approved && *approved == record) {
        fs::remove(approvedFile);
        break;
      }
      auto timer = std::make_shared<asio::steady_timer>(strand);
      timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.approvedPoll));
      co_await timer->async_wait(asTuple);
      if (connection->closing && ready->finished == 0) {
        // The websocket is going away; the ready wait reports why.
        co_await ready->waitFor(1);
      }
    }
    connection->ws.text(true);
    auto echo = asio::buffer(record.approval);
    co_await connection->ws.async_write(echo, use_awaitable);
    co_await ready->waitFor(1);
    if (ready->firstFailure) std::rethrow_exception(ready->firstFailure);
  } catch (...) {
    failure = std::current_exception();
  }
  std::error_code ignored;
  fs::remove(pendingFile, ignored);
  if (failure) {
    connection->closeWebsocket(websocket::close_code::going_away);
    co_await ready->waitFor(1);
    std::rethrow_exception(failure);
  }
}

InternetLink::InternetLink(const LinkIdentity& identity, uint16_t port, fs::path directory,
                           InternetLinkSettings settings)
    : state_(std::make_shared<State>(std::move(settings), identity.token, identity.fingerprint, port,
                                     std::move(directory))) {
  asio::co_spawn(state_->strand, state_->roomTask(), asio::detached);
  asio::co_spawn(state_->strand, state_->pairingTask(), asio::detached);
}

InternetLink::~InternetLink() {
  {
    std::lock_guard observer(state_->observerLock);
    state_->detached = true;
  }
  asio::post(state_->strand, [state = state_] {
    state->stopRoom();
    state->stopPairing();
  });
}

}  // namespace ombrel::links
