// Fuzz target: request lines of the terminal service socket, written by a
// client on a real connection of the service. Its multiplexer is a program
// that cannot be started, so every tmux command fails at once and the line
// handling (envelope, parameters, idempotency, streams, projections, the
// answers to bad lines) is what runs. Every line the service writes back is
// one JSON object.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "terminal/service/server_protocol.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace server = pelk_tmux::server;

std::filesystem::path folder() {
  static std::filesystem::path dir = [] {
        return std::filesystem::path(ombrel::testing::fuzzScratchFolder());
  }();
  return dir;
}

}  // namespace

namespace {

// Coroutine lambdas get a C++ function around them: inside an extern "C"
// function GCC gives two of their parts the same symbol.
int run(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  server::Config config;
  config.tmux.executable = "/nonexistent/ombrel-tmux";
  config.tmux.socket = pelk_tmux::control::Tmux::SocketPath{folder() / "tmux.sock"};
  config.socket = folder() / "terminals.sock";
  config.store_path = folder() / "state.json";
  std::filesystem::remove(config.store_path);
  auto [notices, receiver] = pelk_tmux::chan::make_channel<pelk_tmux::control::Notice>(io.get_executor());
  auto core = std::make_shared<server::Core>(io.get_executor(), config, notices);

  asio::local::stream_protocol::socket service(io), client(io);
  asio::local::connect_pair(service, client);
  asio::co_spawn(io, server::connection(std::move(service), core), asio::detached);

  std::string input(reinterpret_cast<const char*>(data), size);
  std::string replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [write_error, written] = co_await asio::async_write(client, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
        (void)written;
        boost::system::error_code ignored;
        client.shutdown(asio::socket_base::shutdown_send, ignored);
        if (write_error) co_return;
        char buffer[65536];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          replies.append(buffer, n);
          if (ec) break;
        }
        // The service has closed its side: the connection is over, and
        // whatever it left behind (waits, streams) has been told to end.
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));

  std::size_t start = 0;
  while (start < replies.size()) {
    std::size_t end = replies.find('\n', start);
    if (end == std::string::npos) std::abort();  // every message ends with a line feed
    auto message = nlohmann::json::parse(replies.substr(start, end - start), nullptr, false);
    if (message.is_discarded() || !message.is_object()) std::abort();
    start = end + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
