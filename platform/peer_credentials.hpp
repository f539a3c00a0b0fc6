#pragma once
// Who is at the other end of a local connection.
#include <boost/asio.hpp>

#include <optional>
#include <sys/types.h>

namespace ombrel::platform {

// The socket at `peer` that is connected to `local` on this machine (a
// loopback TCP peer): its owner and its inode.
struct LoopbackPeer {
  uid_t uid = 0;
  ino_t inode = 0;
};

// One exact query of the kernel's socket diagnostics for that socket, over
// IPv4 and IPv6 (a dual-stack peer socket that reached an IPv4 listener
// included). nullopt when no such socket is found.
std::optional<LoopbackPeer> loopbackPeer(const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& peer);
// The uid of that socket.
std::optional<uid_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& peer);

// Whether process `pid` has the socket with this inode among its open files
// (false when its files cannot be read).
bool processHoldsSocket(pid_t pid, ino_t inode);

// The uid of a Unix-domain socket peer (SO_PEERCRED).
std::optional<uid_t> unixPeerUid(int fd);

}  // namespace ombrel::platform
