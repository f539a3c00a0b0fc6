// Requests to the app's loopback HTTP back-end, as any local program could
// send them: a back-end in this process serves commands that only give back
// what they were given (echo_commands.hpp). Each input is sent on a new connection, with "@TOKEN@"
// replaced by the back-end's token; the target then closes for sending and
// reads until the back-end closes.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>

#include "app/core/ipc/events.hpp"
#include "app/core/ipc/ipc.hpp"
#include "app/core/ipc/ipc_http.hpp"
#include "app/core/fuzz/echo_commands.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ombrel_desktop::ipc;

struct BackEnd {
  // The event registry is made first, so that it is gone only after the
  // back-end's event sockets have left it at exit.
  Events& registry = events();
  Dispatcher dispatcher{fuzzing::noHelpers(), fuzzing::echoCommands()};
  HttpBackEnd http{dispatcher, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BackEnd backEnd;
  std::string request(reinterpret_cast<const char*>(data), size);
  for (size_t at = request.find("@TOKEN@"); at != std::string::npos; at = request.find("@TOKEN@", at + 1))
    request.replace(at, 7, backEnd.http.token());

  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backEnd.http.port()), ec);
  if (ec) return 0;
  asio::write(socket, asio::buffer(request), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // An event socket stays open while the page does: once its upgrade is
  // answered, the target goes away. Any other request is answered and closed
  // within the time limit, or the back-end is stuck.
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answered;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::abort();
    if (n <= 0) return 0;
    answered.append(buffer, static_cast<size_t>(n));
    if (answered.starts_with("HTTP/1.1 101 ") && answered.find("\r\n\r\n") != std::string::npos) return 0;
  }
}
