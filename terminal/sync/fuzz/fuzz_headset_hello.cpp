// The first frame a headset sends on the terminal sync port and the pairing
// it asks for. The bytes arrive on a stream and are read as the server reads
// them before a Hello is accepted (small frames only); a Hello's token is
// looked up, and an unknown headset's pairing code and device name become a
// pairing request that is approved as the desktop app approves it. An
// approved device is kept in devices.json and reads back the same.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "terminal/sync/headset_server.hpp"
#include "terminal/sync/pairing.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pairing = ombrel_tmux_sync::pairing;
namespace server = ombrel_tmux_sync::server;

const fs::path& folder() {
  static const fs::path dir = [] {
        return fs::path(ombrel::testing::fuzzScratchFolder());
  }();
  return dir;
}

}  // namespace

namespace {

// Coroutine lambdas get a C++ function around them: inside an extern "C"
// function GCC gives two of their parts the same symbol.
int run(const uint8_t* data, size_t size) {
  asio::io_context io;
  asio::local::stream_protocol::socket headset(io), host(io);
  asio::local::connect_pair(headset, host);
  std::optional<pelk_proto::generated::Frame> first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto read = co_await server::read_frame(host, server::kMaxHelloBody);
        if (read) first = std::move(read.value());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(headset, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        headset.shutdown(asio::socket_base::shutdown_send, ignored);
      },
      asio::detached);
  io.run();
  if (!first || !first->has_hello()) return 0;
  const auto& hello = first->hello();

  const fs::path file = folder() / "devices.json";
  std::error_code ec;
  fs::remove(file, ec);
  auto store = pairing::Pairing::load(file);
  if (store->verify(hello.token())) std::abort();  // nothing is paired yet
  if (hello.protocol_version() != server::kProtocolVersion || !pairing::valid_code(hello.pairing_code())) return 0;
  auto request = store->request(io.get_executor(), hello.pairing_code(), hello.device_name(), "127.0.0.1:50000");
  if (!request) std::abort();
  auto device = store->approve(hello.pairing_code());
  if (!device) std::abort();
  auto again = pairing::Pairing::load(file);
  if (again->kept_aside() || again->devices() != store->devices()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return run(data, size); }
