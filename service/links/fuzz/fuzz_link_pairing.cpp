// Fuzzes the decision on a pairing request body (JSON with "code" and "name")
// against an open pairing window.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "service/links/link_identity.hpp"
#include "service/links/link_pairing.hpp"

using namespace ombrel::links;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path directory;
  LinkIdentity identity;
  PairingWindow window;
  Fixture() {
    char pattern[] = "/tmp/ombrel-pairing-fuzz-XXXXXX";
    directory = ::mkdtemp(pattern);
    ::setenv("OMBREL_LINK_CERT_HOST", "fuzz.local", 1);
    identity = LinkIdentity::load(directory / "link");
    window = PairingWindow::inDirectory(directory / "link");
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size > pairingBodyLimit) return 0;  // the relay refuses larger bodies unread
  std::ofstream(fixture.window.url, std::ios::trunc) << R"({"attempts":0,"code":"246810","expires":4e9,"kept":[1,{"a":null}]})";
  auto local = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::ffff:192.168.1.20"), 7274);
  auto answer = pairHeadset(std::span<const uint8_t>(data, size), local, fixture.window, fixture.identity, 7274);
  if (answer && (answer->reply.size() < 6 || (answer->delay != 0 && answer->delay != 1))) std::abort();
  return 0;
}
