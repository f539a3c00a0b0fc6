// The internet link and the Bluetooth start-up rules of the real service program.
#include "tests/support/free_port.hpp"
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "tests/fake-relay/fake_relay.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/support/child_process.hpp"

using namespace ombrel::testing;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

using ombrel::testing::freePort;

struct Service {
  TempDir dir;
  std::string link = dir.path() + "/link";
  uint16_t mainPort = freePort();
  uint16_t linkPort = freePort();

  ChildProcess::Options options(std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> env = {}) const {
    ChildProcess::Options o;
    o.arguments = {kService, "--port", std::to_string(mainPort), "--link-port", std::to_string(linkPort), "--no-terminals",
                   "--link-directory", link};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.environment = {{"HOME", dir.path()},
                     {"XDG_DATA_HOME", dir.path() + "/data"},
                     {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}};
    for (auto& entry : env) o.environment[entry.first] = entry.second;
    return o;
  }
  LinkConfiguration linkInfo() const {
    ChildProcess info(options({"--link-info", "--link-host", "127.0.0.1"}));
    EXPECT_EQ(info.waitExit(), 0) << info.stderrText();
    auto out = info.stdoutText();
    return LinkConfiguration::parse(out.substr(0, out.find('\n')));
  }
};

TEST(ServiceRemoteLinks, HeadsetThroughTheRelayServiceGetsAWelcome) {
  Service service;
  ScratchDir relayDir;
  FakeRelay relay(relayDir.path());
  auto configuration = service.linkInfo();
  ChildProcess process(service.options(
      {"--parent-pid", std::to_string(::getpid()), "--bluetooth"},
      {{"OMBREL_RELAY_HOST", "127.0.0.1:" + std::to_string(relay.port())},
       {"OMBREL_RELAY_CA_FILE", relay.caFile().string()}}));
  auto mac = relay.waitMac("room", 15s);
  ASSERT_TRUE(mac) << process.stderrText();
  HeadsetLink::Options options;
  options.port = mac->tap(true);
  options.fingerprint = configuration.fingerprint;
  HeadsetLink link(options);
  ASSERT_TRUE(link.authenticate(configuration.token));  // "OML1"
  ServiceChannel main(link, 2);
  ASSERT_TRUE(main.open());
  constexpr uint8_t hello = 1, welcome = 2;
  main.send(hello, 7, 1, R"({"client":"quest"})");
  EXPECT_TRUE(main.waitFor(welcome, 5s)) << process.stderrText();
  // Inside the application package Bluetooth starts; with no system bus here
  // the adapter reads as unsupported.
  EXPECT_TRUE(process.waitForStderr("Bluetooth permission status: 3")) << process.stderrText();
  EXPECT_TRUE(process.waitForStderr("Bluetooth LE unavailable: state 2")) << process.stderrText();
}

TEST(ServiceRemoteLinks, NoInternetLinkWithoutParentAndBluetoothNeedsTheApp) {
  Service service;
  ScratchDir relayDir;
  FakeRelay relay(relayDir.path());
  // A copy of the program outside its application package.
  std::filesystem::create_directories(service.dir.path() + "/bin");
  std::string loose = service.dir.path() + "/bin/ombrel-desktop-service";
  std::error_code linked;
  std::filesystem::create_hard_link(kService, loose, linked);
  if (linked) std::filesystem::copy_file(kService, loose);
  auto options = service.options({"--bluetooth"},
                                       {{"OMBREL_RELAY_HOST", "127.0.0.1:" + std::to_string(relay.port())},
                                        {"OMBREL_RELAY_CA_FILE", relay.caFile().string()}});
  options.arguments[0] = loose;
  ChildProcess process(options);
  EXPECT_TRUE(process.waitForStderr(
      "Bluetooth requires the app package for privacy permission. Run build/bin/ombrel-desktop-service --bluetooth."))
      << process.stderrText();
  EXPECT_FALSE(relay.waitMac("room", 1500ms)) << "the internet link runs only under a parent app";
}

}  // namespace
