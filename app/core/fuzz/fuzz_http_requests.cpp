// Requests to the app's loopback HTTP back-end, as any local program could
// send them: a back-end in this process serves commands that only give back
// what they were given (echo_commands.hpp). Each input is sent on a new connection, with "@TOKEN@"
// replaced by the back-end's token; the target then closes for sending and
// reads until the back-end closes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio.hpp>

#include "app/core/ipc.hpp"
#include "app/core/ipc_http.hpp"
#include "app/core/fuzz/echo_commands.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ombrel_desktop::ipc;

struct BackEnd {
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
  char buffer[65536];
  while (!ec) socket.read_some(asio::buffer(buffer), ec);
  return 0;
}
