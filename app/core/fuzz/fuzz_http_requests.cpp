// Requests to the app's loopback HTTP back-end, as any local program could
// send them: a back-end in this process serves a set of commands that only
// give back what they were given (one of each argument kind, run in the call
// and as a task). Each input is sent on a new connection, with "@TOKEN@"
// replaced by the back-end's token; the target then closes for sending and
// reads until the back-end closes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "app/core/ipc.hpp"
#include "app/core/ipc_http.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ombrel_desktop::ipc;

Answer echo(const Args& args, const ombrel_desktop::macos::Helpers&) {
  Json out = args.values;
  // The window's label and the channel come from the request as they are:
  // only their sizes are answered, as no command answers with them.
  out["window"] = args.window.size();
  out["channel"] = args.channel.size();
  out["raw"] = args.raw.size();
  out["headers"] = args.headers.size();
  return Answer::success(std::move(out));
}

std::vector<Command> commands() {
  std::vector<Param> every{{"text", Kind::string},       {"flag", Kind::boolean},    {"count", Kind::u64},
                           {"generation", Kind::u32},    {"value", Kind::json},      {"paths", Kind::stringArray},
                           {"name", Kind::optString},    {"local", Kind::optBool},   {"since", Kind::optU64},
                           {"window", Kind::window},     {"app", Kind::app}};
  return {{"echo", every, Run::call, echo},
          {"echo_task", {{"value", Kind::json}, {"window", Kind::window}}, Run::task, echo},
          {"echo_channel", {{"channel", Kind::channel}}, Run::call, echo},
          {"echo_raw", {{"body", Kind::rawBody}}, Run::worker, echo},
          {"fail", {}, Run::call, [](const Args&, const ombrel_desktop::macos::Helpers&) { return Answer::failure("no"); }}};
}

struct BackEnd {
  Dispatcher dispatcher{{}, commands()};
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
