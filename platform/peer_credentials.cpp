#include "peer_credentials.hpp"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace ombrel::platform {

namespace {

// /proc/net/tcp writes addresses as the hex of the in-memory 32-bit words.
std::string procAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
  char text[80];
  auto address = endpoint.address();
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    uint32_t word;
    std::memcpy(&word, bytes.data(), 4);
    std::snprintf(text, sizeof text, "%08X:%04X", word, endpoint.port());
    return text;
  }
  auto bytes = address.to_v6().to_bytes();
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + 4 * i, 4);
    std::snprintf(text, sizeof text, "%08X", word);
    out += text;
  }
  std::snprintf(text, sizeof text, ":%04X", endpoint.port());
  return out + text;
}

std::optional<uid_t> search(const char* table, const std::string& localAddress, const std::string& remoteAddress) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    if (local == localAddress && remote == remoteAddress && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& peer) {
  // The peer's socket has the peer address as its local side and ours as remote.
  auto peerSide = procAddress(peer);
  auto ourSide = procAddress(local);
  const char* table = peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
  return search(table, peerSide, ourSide);
}

std::optional<uid_t> unixPeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace ombrel::platform
