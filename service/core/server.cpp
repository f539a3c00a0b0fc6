#include "server.hpp"

#include <unistd.h>

#include <boost/uuid/random_generator.hpp>

#include "common/log.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/process_exit.hpp"
#include "service/links/relay_ports.hpp"

namespace ombrel::service {

namespace {
std::mutex observerLock;
Server::ObserverTest& observerTest() {
  static auto* t = new Server::ObserverTest();
  return *t;
}
}  // namespace

void Server::setObserverTest(ObserverTest test) {
  std::lock_guard guard(observerLock);
  observerTest() = std::move(test);
}

Server::Server(uint16_t port, TerminalEndpoint terminalEndpoint, const std::string& locale,
               std::filesystem::path linkDirectory, uint16_t displayPort)
    : queue_(platform::makeNetworkQueue("ombrel.server")),
      speech_(std::make_shared<SpeechServiceState>()),
      terminalEndpoint_(std::move(terminalEndpoint)),
      linkDirectory_(std::move(linkDirectory)),
      displayPort_(displayPort) {
  listener_ = std::make_shared<platform::TcpListener>(queue_, asio::ip::address_v4::loopback(), port);
  speech_->setLocaleValue(locale);
}

void Server::start() {
  std::weak_ptr<Server> weak = weak_from_this();
  listener_->setStateHandler([weak](platform::TcpListener::State state, const boost::system::error_code& ec) {
    if (state == platform::TcpListener::State::failed) {
      log("listener failed: " + ec.message());
      platform::exitImmediately(1);
    }
    if (auto self = weak.lock()) log("listening on port " + std::to_string(self->listener_->port()));
  });
  listener_->setNewConnectionHandler([weak](asio::ip::tcp::socket socket) {
    if (auto self = weak.lock()) self->accept(std::move(socket));
  });
  listener_->start();
}

bool Server::isLoopback(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  if (address.is_v6()) return address.to_v6() == asio::ip::address_v6::loopback();
  return false;
}

bool Server::isOwnLocalPeer(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  // Connections of this process's link relay are this user's by construction.
  if (links::RelayPorts::shared().contains(remote)) return true;
  auto uid = platform::loopbackPeerUid(local, remote);
  return uid && *uid == getuid();
}

size_t Server::limitOf(Place place) {
  switch (place) {
    case Place::relayed: return kMaxRelayedClients;
    case Place::app: return kMaxAppClients;
    case Place::local: break;
  }
  return kMaxClients;
}

size_t Server::taken(Place place) const {
  size_t n = 0;
  for (const auto& [key, entry] : clients_) n += entry.place == place;
  return n;
}

void Server::refuse(asio::ip::tcp::socket& socket, Place place) {
  boost::system::error_code ec;
  socket.close(ec);
  // One line for a run of refusals: the next is logged once none came for a while.
  const auto now = std::chrono::steady_clock::now();
  auto& last = lastRefusal_[static_cast<int>(place)];
  const bool quiet = !last || now - *last >= kRefusalQuiet;
  last = now;
  if (!quiet) return;
  switch (place) {
    case Place::local:
      log("main port: " + std::to_string(kMaxClients) +
          " local programs are connected; turning more away until one leaves");
      break;
    case Place::relayed:
      log("main port: " + std::to_string(kMaxRelayedClients) +
          " headset connections are open; turning more away until one leaves");
      break;
    case Place::app:
      log("main port: " + std::to_string(kMaxAppClients) +
          " connections of Ombrel Desktop are open; turning more away until one leaves");
      break;
  }
}

void Server::accept(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  auto local = socket.local_endpoint(ec);
  if (ec || !isLoopback(remote)) {
    socket.close(ec);
    return;
  }
  // Connections of this process's link relay are headsets, this user's by
  // construction; any local program of this user may connect; one of
  // another user is turned away.
  Place place = Place::relayed;
  const auto link = links::RelayPorts::shared().owner(remote);
  if (!link) {
    auto peer = platform::loopbackPeer(local, remote);
    if (!peer || peer->uid != getuid()) {
      socket.close(ec);
      return;
    }
    place = Place::local;
    // With every local place taken, Ombrel Desktop's own connection still
    // gets one of its places: the kernel says which process holds the peer.
    if (taken(Place::local) >= kMaxClients && appPid_ > 0 && platform::processHoldsSocket(appPid_, peer->inode))
      place = Place::app;
  }
  if (taken(place) >= limitOf(place) && !(place == Place::relayed && makeRoomForHeadset(*link))) {
    refuse(socket, place);
    return;
  }
  auto key = boost::uuids::random_generator()();
  auto connection = std::make_shared<platform::TcpConnection>(std::move(socket), platform::makeNetworkQueue("ombrel.client"));
  std::weak_ptr<Server> weak = weak_from_this();
  auto client = std::make_shared<Client>(connection, speech_, terminalEndpoint_, linkDirectory_, displayPort_, [weak, key] {
    if (auto self = weak.lock()) {
      asio::post(self->queue_, [weak, key] {
        auto server = weak.lock();
        if (!server) return;
        auto it = server->clients_.find(key);
        if (it == server->clients_.end()) return;
        server->clients_.erase(it);
      });
    }
  });
  clients_[key] = Entry{client, connection, place, link.value_or(0)};
  client->start();
}

bool Server::makeRoomForHeadset(uint64_t link) {
  std::map<uint64_t, size_t> held;
  for (const auto& [key, entry] : clients_)
    if (entry.place == Place::relayed) ++held[entry.link];
  const size_t ours = held[link];
  auto most = held.begin();
  for (auto it = held.begin(); it != held.end(); ++it)
    if (it->second > most->second) most = it;
  // A swap that leaves the holder with fewer places than the newcomer gains nothing.
  if (most == held.end() || most->second < ours + 2) return false;
  auto idlest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    const auto& entry = it->second;
    if (entry.place != Place::relayed || entry.link != most->first) continue;
    if (idlest == clients_.end() || entry.connection->lastReceived() < idlest->second.connection->lastReceived()) idlest = it;
  }
  if (idlest == clients_.end()) return false;
  const size_t holds = most->second;
  idlest->second.connection->cancel();  // the client closes on the cancelled state
  clients_.erase(idlest);
  // One line for a run of them, as for refusals.
  const auto now = std::chrono::steady_clock::now();
  const bool quiet = !lastGiveWay_ || now - *lastGiveWay_ >= kRefusalQuiet;
  lastGiveWay_ = now;
  if (quiet)
    log("main port: a headset holding " + std::to_string(holds) + " of the " + std::to_string(kMaxRelayedClients) +
        " headset places gives the one it has been idle on longest to another headset");
  return true;
}

void Server::setSpeechEngine(std::shared_ptr<speech::SpeechEngine> engine) {
  speech_->setValue(std::move(engine));
  auto self = shared_from_this();
  asio::post(queue_, [self] {
    for (auto& [key, entry] : self->clients_) entry.client->welcome();
    self->broadcastSpeechStatus();
  });
}

void Server::broadcastSpeechStatus() {
  auto snapshot = speech::DesktopSpeechCatalog::shared().statusSnapshot(speech_->value(), speech_->localeValue(), linkDirectory_);
  auto body = jsonBody(snapshot);
  auto self = shared_from_this();
  asio::post(queue_, [self, body = std::move(body)] {
    ObserverTest test;
    {
      std::lock_guard guard(observerLock);
      test = observerTest();
    }
    for (auto& [key, entry] : self->clients_) {
      if (test && test(entry.client))
        entry.client->send(Kind::speechStatus, 0, body);
      else
        entry.client->welcome();
    }
  });
}

}  // namespace ombrel::service
