// Fuzz target: lines of the terminal sync control socket. Every line gets a
// reply, and the reply is one JSON object with "ok".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "terminal/sync/control.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace ctl = ombrel_tmux_sync::control;

ctl::Context& context() {
  static ctl::Context value = [] {
        std::filesystem::path dir = ombrel::testing::fuzzScratchFolder();
    auto info = std::make_shared<ctl::ControlInfo>();
    info->listen = "127.0.0.1:7272";
    info->fingerprint = std::string(64, 'e');
    return ctl::Context{nullptr, ombrel_tmux_sync::pairing::Pairing::load(dir / "devices.json"), info};
  }();
  return value;
}

}  // namespace

namespace {

// Coroutine lambdas get a C++ function around them: inside an extern "C"
// function GCC gives two of their parts the same symbol.
int run(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  std::string reply;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { reply = co_await ctl::reply_to_line(line, context()); },
                 asio::detached);
  io.run();
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("ok")) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
