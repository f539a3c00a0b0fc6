#include "peer_credentials.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ombrel::platform {

namespace {

// Fills one side of a socket id: IPv4 in the first word, IPv6 in all four; an
// IPv4 address asked for as IPv6 is written in its mapped form (::ffff:a.b.c.d).
void putAddress(__be32 (&out)[4], const boost::asio::ip::address& address, int family) {
  std::memset(out, 0, sizeof out);
  if (family == AF_INET) {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), 4);
    return;
  }
  auto v6 = address.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                             : address.to_v6();
  auto bytes = v6.to_bytes();
  std::memcpy(out, bytes.data(), 16);
}

// One exact lookup of the TCP socket whose own side is `peer` and whose other
// side is `local`, in the kernel's socket table of `family`.
std::optional<LoopbackPeer> lookup(int family, const boost::asio::ip::tcp::endpoint& local,
                            const boost::asio::ip::tcp::endpoint& peer) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  putAddress(message.request.id.idiag_src, peer.address(), family);
  putAddress(message.request.id.idiag_dst, local.address(), family);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<LoopbackPeer> found;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do n = ::recv(fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    int left = n > 0 ? static_cast<int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // NLMSG_ERROR: no such socket
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // With no connection of that address pair the kernel answers with a
      // socket listening on the peer's port, which is someone else entirely.
      if (socket->idiag_state == TCP_LISTEN || socket->id.idiag_dport != message.request.id.idiag_dport) break;
      found = LoopbackPeer{socket->idiag_uid, static_cast<ino_t>(socket->idiag_inode)};
      break;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

std::optional<LoopbackPeer> loopbackPeer(const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& peer) {
  const bool v4 = peer.address().is_v4() && local.address().is_v4();
  if (v4) {
    if (auto found = lookup(AF_INET, local, peer)) return found;
    // A dual-stack peer socket that reached us over IPv4 is an IPv6 socket
    // with mapped addresses.
    return lookup(AF_INET6, local, peer);
  }
  if (peer.address().is_v4() != local.address().is_v4()) return std::nullopt;
  return lookup(AF_INET6, local, peer);
}

std::optional<uid_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& peer) {
  auto found = loopbackPeer(local, peer);
  if (!found) return std::nullopt;
  return found->uid;
}

bool processHoldsSocket(pid_t pid, ino_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool holds = false;
  char target[64];
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) == wanted.size() && wanted.compare(0, wanted.size(), target, size_t(n)) == 0) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

std::optional<uid_t> unixPeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace ombrel::platform
