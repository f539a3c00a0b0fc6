// Pairing as the app reads what others write. With an even first byte, link
// pairing: the page opens a pairing window, then the rest of the input, cut
// at NUL bytes, stands for what the service and a headset leave behind: the
// headset's pending request file, the window file as the service rewrote it
// ("@CODE@" and "@EXPIRES@" stand for the open window's), lines of the
// service's log, and the confirmation the person types; the page then asks
// for the status and approves. With an odd first byte, terminal
// pairing: the terminal sync service's control socket answers every request
// with the rest of the input, and the page approves, rejects and forgets
// headsets and reads the status page's pairing record, while the pairing
// watch asks for waiting headsets. Every command
// is answered with a value or a sentence.
#include <stdlib.h>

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

#include "app/core/fuzz/page_calls.hpp"
#include "app/core/helpers.hpp"
#include "app/core/pairing/sync_control_client.hpp"
#include "app/core/pairing/terminal_pairing.hpp"
#include "common/private_file.hpp"
#include "terminal/multiplexer/utf8.hpp"
#include "tests/support/fuzz_scratch.hpp"

using namespace ombrel_desktop;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

constexpr int64_t kNow = 1'800'000'000;

// The terminal sync service's control socket: one reply per connection.
struct ControlSocket {
  fs::path path;
  asio::io_context io;
  std::unique_ptr<local::acceptor> acceptor;
  std::mutex lock;
  std::string reply;

  explicit ControlSocket(fs::path at) : path(std::move(at)) {
    acceptor = std::make_unique<local::acceptor>(io, local::endpoint(path.string()));
    std::thread([this] {
      for (;;) {
        local::socket socket(io);
        boost::system::error_code ec;
        acceptor->accept(socket, ec);
        if (ec) continue;
        asio::streambuf line;
        asio::read_until(socket, line, '\n', ec);
        std::string answer;
        {
          std::lock_guard guard(lock);
          answer = reply;
        }
        asio::write(socket, asio::buffer(answer), ec);
        socket.shutdown(local::socket::shutdown_both, ec);
      }
    }).detach();
  }
};

struct App {
  fs::path folder;
  std::unique_ptr<ControlSocket> control;
  App() {
        folder = ombrel::testing::fuzzScratchFolder();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    control = std::make_unique<ControlSocket>(folder / "control.sock");
  }
};

std::vector<std::string> parts(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t nul = text.find('\0', at);
    out.push_back(text.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  out.resize(std::max<size_t>(out.size(), 4));
  return out;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// One pairing window for the process: opening one starts a thread that ends
// it after its five minutes, so a window is opened again only once an input
// has closed it.
struct LinkPairing {
  macos::Helpers helpers;
  std::unique_ptr<ipc::Dispatcher> pages;
  explicit LinkPairing(const fs::path& link) {
    auto clock = link_pairing::Pairing::system_clock();
    clock.unix_seconds = [] { return kNow; };
    clock.random = [](std::string&) -> std::optional<uint32_t> { return 482913u; };
    helpers.link_directory = link;
    helpers.log = std::make_shared<service::Log>();
    helpers.link_pairing = std::make_shared<link_pairing::Pairing>(link, helpers.log, clock);
    pages = std::make_unique<ipc::Dispatcher>(helpers, ipc::appCommands());
  }
};

void linkPairing(App& app, const std::string& input) {
  static auto& pairing = *new LinkPairing(app.folder / "link");
  auto& pages = *pairing.pages;
  const fs::path link = app.folder / "link";
  auto status = fuzzing::call(pages, "link_pairing_status", ipc::Json::object());
  if (status.value.value("state", "") != "open")
    if (!fuzzing::call(pages, "start_link_pairing", ipc::Json::object()).ok) return;
  // The window as the app opened it; the service rewrites it in place.
  const std::string code = "482913";
  const std::string expires = std::to_string(kNow + link_pairing::Pairing::kWindowSeconds);
  std::error_code ec;
  fs::remove(link / "link-pairing-pending.json", ec);
  ombrel::writePrivate(link / "link-pairing.json", R"({"attempts":0,"code":")" + code + R"(","expires":)" + expires + "}");
  auto given = parts(input);
  for (auto& part : given) {
    replaceAll(part, "@CODE@", code);
    replaceAll(part, "@EXPIRES@", expires);
  }
  if (!given[0].empty()) ombrel::writePrivate(link / "link-pairing-pending.json", given[0]);
  if (!given[1].empty()) ombrel::writePrivate(link / "link-pairing.json", given[1]);
  for (size_t at = 0; at < given[2].size();) {
    size_t end = given[2].find('\n', at);
    if (end == std::string::npos) end = given[2].size();
    // As the supervisor takes the service's output: text, invalid bytes replaced.
    pairing.helpers.log->push("ombrel-desktop-service", "stderr",
                              pelk_tmux::text::lossy_utf8(given[2].substr(at, end - at)));
    at = end + 1;
  }
  (void)fuzzing::call(pages, "link_pairing_status", ipc::Json::object());
  (void)fuzzing::call(pages, "approve_link_pairing", ipc::Json{{"verification", given[3]}});
  (void)fuzzing::call(pages, "link_pairing_status", ipc::Json::object());
}

void terminalPairing(App& app, const std::string& reply) {
  {
    std::lock_guard guard(app.control->lock);
    app.control->reply = reply;
  }
  macos::Helpers helpers;
  helpers.link_directory = app.folder / "link";
  helpers.control_socket = app.control->path;
  ipc::Dispatcher pages(helpers, ipc::appCommands());
  (void)fuzzing::call(pages, "approve_pairing", ipc::Json{{"code", "482 913"}});
  (void)fuzzing::call(pages, "reject_pairing", ipc::Json::object());
  (void)fuzzing::call(pages, "unpair_headset", ipc::Json{{"id", "quest-1"}});
  // The status page shows the pairing record of the service's status reply.
  (void)fuzzing::call(pages, "status", ipc::Json{{"since", 0}});
  tmux_sync::Client client(app.control->path);
  (void)macos::watch_step(client, 1, [](uint64_t) {}, [] {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the control socket's thread runs until the process ends.
  static auto& app = *new App();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    terminalPairing(app, rest);
  else
    linkPairing(app, rest);
  return 0;
}
