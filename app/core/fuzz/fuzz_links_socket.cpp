// What a later start of the app (or any program of the user) hands over on
// the install links socket: an inbox in this process listens on a private
// socket, each input arrives on a new connection, and the links it gives are
// offered to the pack manager as the running app offers them. The target
// closes its side after sending and reads until the inbox closes the
// connection; every link given is one of the lines sent and of the app's
// scheme.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "app/core/packs/install_links.hpp"
#include "app/packs/manager.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Running {
  fs::path folder;
  std::shared_ptr<ombrel_desktop::packs::Manager> manager;
  std::mutex lock;
  std::vector<std::string> given;
  std::unique_ptr<ombrel_desktop::install_links::Inbox> inbox;
  Running() {
        folder = ombrel::testing::fuzzScratchFolder();
    ombrel_desktop::packs::Settings settings;
    settings.cache = folder / "packs";
    settings.links_file = folder / "linked-packs.json";
    manager = ombrel_desktop::packs::Manager::start(settings, nullptr, nullptr);
    inbox = ombrel_desktop::install_links::Inbox::start(folder / "links.sock", [this](std::vector<std::string> links) {
      for (const auto& link : links) (void)manager->offer(link);
      std::lock_guard guard(lock);
      given = std::move(links);
    });
    if (!inbox) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running app;
  {
    std::lock_guard guard(app.lock);
    app.given.clear();
  }
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect((app.folder / "links.sock").string(), ec);
  if (ec) std::abort();
  asio::write(socket, asio::buffer(data, size), ec);
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  char buffer[4096];
  ec = {};
  while (!ec) socket.read_some(asio::buffer(buffer), ec);

  const std::string sent(reinterpret_cast<const char*>(data), size);
  std::lock_guard guard(app.lock);
  for (const auto& link : app.given) {
    if (!link.starts_with("ombrel-streamer:") || link.find('\n') != std::string::npos) std::abort();
    if (sent.find(link) == std::string::npos) std::abort();
  }
  return 0;
}
