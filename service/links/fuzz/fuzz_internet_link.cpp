// What the relay service sends on the internet link's websockets: a stand-in
// relay service on 127.0.0.1 (TLS with its own CA) takes the link's room and
// pairing connections, and each input is played on the next one as websocket
// messages. The first byte picks the connection (odd: pairing, with a pairing
// window open), the rest is messages, one a line: a line starting with 'B' is
// a binary message of the bytes after the 'B', any other line a text message.
// A final text message ends a bridge that is still open; the input is over
// once the link has ended that connection.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "service/links/internet_link.hpp"
#include "service/links/link_identity.hpp"
#include "tests/fake-relay/fake_relay.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ombrel::links;

struct Relay {
  fs::path folder = [] {
        return fs::path(ombrel::testing::fuzzScratchFolder());
  }();
  ombrel::testing::LocalServer upstream{ombrel::testing::LocalServer::Mode::echo};
  ombrel::testing::FakeRelay service{folder};
  LinkIdentity identity = [this] {
    ::setenv("OMBREL_LINK_CERT_HOST", "fuzz.local", 1);
    return LinkIdentity::load(folder / "link");
  }();
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, size_t> ended;
  std::unique_ptr<InternetLink> link;

  Relay() {
    std::ofstream(folder / "link/link-pairing.json")
        << nlohmann::json{{"code", "482913"}, {"expires", 4e9}, {"attempts", 0}}.dump();
    InternetLinkSettings settings;
    settings.host = "127.0.0.1";
    settings.port = service.port();
    settings.caFile = service.caFile();
    settings.firstBackoff = settings.backoffCap = 1ms;
    settings.windowPoll = settings.pairingPause = 1ms;
    settings.approvalLimit = 200ms;
    settings.approvedPoll = 20ms;
    settings.onConnectionEnded = [this](const std::string& path, const std::string&) {
      std::lock_guard guard(lock);
      ++ended[path];
      changed.notify_all();
    };
    link = std::make_unique<InternetLink>(identity, upstream.port(), folder / "link", settings);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Relay relay;
  if (size == 0) return 0;
  const std::string path = data[0] & 1 ? "pair" : "room";
  size_t before;
  {
    std::lock_guard guard(relay.lock);
    before = relay.ended[path];
  }
  auto mac = relay.service.waitMac(path, 10s);
  if (!mac) std::abort();  // the link always comes back
  const std::string messages(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t at = 0; at <= messages.size();) {
    size_t end = messages.find('\n', at);
    if (end == std::string::npos) end = messages.size();
    std::string line = messages.substr(at, end - at);
    if (!line.empty() && line[0] == 'B')
      mac->sendBinary(line.substr(1));
    else
      mac->sendText(line);
    at = end + 1;
  }
  mac->sendText("bye");
  std::unique_lock guard(relay.lock);
  if (!relay.changed.wait_for(guard, 10s, [&] { return relay.ended[path] > before; })) std::abort();
  return 0;
}
