// A headset's terminal requests and the terminal provider's answers, as one
// main-port client's gateway reads them: lines of the input starting with
// '>' are terminalRequest bodies from the headset (local operations such as
// screenshots included), lines starting with '<' are what a stand-in
// provider on a private socket answers once a request reaches it. The
// gateway is then closed; every object it hands on is a JSON object and the
// close is always answered with the end of the connection.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "service/assistant/terminal_service.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using ombrel::service::TerminalService;

// The terminal provider: answers each connection with the current input's
// provider lines, then reads until the gateway goes.
struct Provider {
  fs::path folder;
  asio::io_context io;
  std::unique_ptr<local::acceptor> acceptor;
  std::mutex lock;
  std::string answer;

  Provider() {
        folder = ombrel::testing::fuzzScratchFolder();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);
    acceptor = std::make_unique<local::acceptor>(io, local::endpoint((folder / "terminals.sock").string()));
    std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<local::socket>(io);
        boost::system::error_code ec;
        acceptor->accept(*socket, ec);
        if (ec) continue;
        std::string lines;
        {
          std::lock_guard guard(lock);
          lines = answer;
        }
        std::thread([socket, lines] {
          char first;
          boost::system::error_code ec;
          socket->read_some(asio::buffer(&first, 1), ec);  // a request has come
          asio::write(*socket, asio::buffer(lines), ec);
          char buffer[65536];
          while (!ec) socket->read_some(asio::buffer(buffer), ec);
        }).detach();
      }
    }).detach();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its threads run until the process ends.
  static auto& provider = *new Provider();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string answer;
  std::vector<std::string> requests;
  for (size_t at = 0; at < input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(at, end - at);
    if (line.starts_with('>')) requests.push_back(line.substr(1));
    if (line.starts_with('<')) answer += line.substr(1) + "\n";
    at = end + 1;
  }
  {
    std::lock_guard guard(provider.lock);
    answer.swap(provider.answer);
  }

  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  const fs::path screenshots = provider.folder / "screenshots";
  auto gateway = TerminalService::create(
      ombrel::service::TerminalEndpoint{(provider.folder / "terminals.sock").string()}, screenshots,
      [seen](const nlohmann::json& object) {
        if (!object.is_object()) std::abort();
        if (object.value("type", nlohmann::json()) == "connection_end" &&
            object.value("message", nlohmann::json()) == "Quest control connection closed") {
          std::lock_guard guard(seen->lock);
          seen->ended = true;
          seen->changed.notify_all();
        }
      });
  for (const auto& body : requests) gateway->requestBody(body);
  gateway->close();
  {
    std::unique_lock guard(seen->lock);
    if (!seen->changed.wait_for(guard, std::chrono::seconds(20), [&] { return seen->ended; })) std::abort();
  }
  // Screenshots are saved before the close is answered.
  std::error_code ec;
  fs::remove_all(screenshots, ec);
  return 0;
}
