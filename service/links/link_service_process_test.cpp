// The headset links of the real service program, run as a child process.
#include "tests/support/free_port.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/support/child_process.hpp"

namespace fs = std::filesystem;
using namespace ombrel::testing;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

using ombrel::testing::freePort;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

struct Service {
  TempDir dir;
  std::string link = dir.path() + "/link";
  uint16_t mainPort = freePort();
  uint16_t linkPort = freePort();

  ChildProcess::Options options(std::vector<std::string> extra) const {
    ChildProcess::Options o;
    o.arguments = {kService, "--port", std::to_string(mainPort), "--link-port", std::to_string(linkPort), "--no-terminals",
                   "--link-directory", link};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.environment = {{"HOME", dir.path()},
                     {"XDG_DATA_HOME", dir.path() + "/data"},
                     {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}};
    return o;
  }

  LinkConfiguration linkInfo(const std::string& host = "127.0.0.1") const {
    ChildProcess info(options({"--link-info", "--link-host", host}));
    EXPECT_EQ(info.waitExit(), 0) << info.stderrText();
    auto out = info.stdoutText();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    return LinkConfiguration::parse(out.substr(0, out.find('\n')));
  }
};

TEST(ServiceLinks, LinkInfoMakesAFreshLinkDirectory) {
  Service service;
  auto configuration = service.linkInfo("10.1.2.3");
  EXPECT_EQ(configuration.host, "10.1.2.3");
  EXPECT_EQ(configuration.hosts.front(), "10.1.2.3");
  EXPECT_EQ(configuration.port, service.linkPort);
  EXPECT_EQ(modeOf(service.link), 0700u);
  EXPECT_EQ(modeOf(service.link + "/link.p12"), 0600u);
  EXPECT_EQ(modeOf(service.link + "/link-token"), 0600u);
  std::ifstream in(service.link + "/link-token", std::ios::binary);
  std::string token((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token.substr(0, 4), "OMP1");
  EXPECT_EQ(std::vector<uint8_t>(token.begin(), token.end()), configuration.token);
  // Stable across runs; no listener is opened.
  EXPECT_EQ(service.linkInfo().fingerprint, configuration.fingerprint);

  // An unusable identity is fatal for --link-info.
  std::ofstream(service.link + "/link-token", std::ios::trunc) << "short";
  ChildProcess broken(service.options({"--link-info"}));
  EXPECT_EQ(broken.waitExit(), 1);
  EXPECT_NE(broken.stderrText().find("] fatal: Invalid relay token file\n"), std::string::npos) << broken.stderrText();
  EXPECT_EQ(broken.stdoutText(), "");
}

TEST(ServiceLinks, HeadsetReachesDestinationsThroughTheServiceRelay) {
  Service service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({"--tmux-sync-port", std::to_string(sync.port())}));
  ASSERT_TRUE(process.waitForStderr("] secure connection relay listening on " + std::to_string(service.linkPort) +
                                    " (LAN / hotspots / Bluetooth / ADB)"))
      << process.stderrText();
  ASSERT_TRUE(process.waitForStderr("listening on port " + std::to_string(service.mainPort))) << process.stderrText();

  auto digest = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(service.linkPort) +
                      " </dev/null 2>/dev/null | openssl x509 -outform DER | openssl dgst -sha256 -r");
  EXPECT_EQ(digest.substr(0, 64), configuration.fingerprint);

  HeadsetLink link(service.linkPort, configuration.fingerprint);
  ASSERT_TRUE(link.authenticate(configuration.token));
  // Destination 2: the main port. A hello that names the desktop app is
  // welcomed, but the relayed connection stays a headset: no speech status,
  // which the desktop app gets on a direct connection.
  ServiceChannel main(link, 2);
  ASSERT_TRUE(main.open());
  constexpr uint8_t hello = 1, welcome = 2, speechStatus = 23;
  main.send(hello, 7, 1, R"({"client":"ombrel-mac-app"})");
  auto welcomed = main.waitFor(welcome, 5s);
  ASSERT_TRUE(welcomed) << process.stderrText();
  EXPECT_FALSE(main.waitFor(speechStatus, 1s)) << "a relayed connection is a headset";
  {
    boost::asio::io_context context;
    tcp::socket direct(context);
    direct.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), service.mainPort));
    auto bytes = encodeServiceFrame(hello, 7, 1, R"({"client":"ombrel-mac-app"})");
    boost::asio::write(direct, boost::asio::buffer(bytes));
    bool sawStatus = false;
    std::vector<uint8_t> header(16);
    direct.non_blocking(false);
    for (int i = 0; i < 4 && !sawStatus; ++i) {
      boost::asio::read(direct, boost::asio::buffer(header));
      uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
      std::vector<uint8_t> body(length);
      boost::asio::read(direct, boost::asio::buffer(body));
      sawStatus = header[4] == speechStatus;
    }
    EXPECT_TRUE(sawStatus) << "the same hello on a direct connection is the desktop app's";
  }
  // Destination 1: the tmux sync port, here an echo server; data goes there and back.
  ASSERT_TRUE(link.openAndWait(1, kDestinationSync));
  link.data(1, "through the service");
  EXPECT_EQ(link.readChannel(1, 19, 5s), "through the service");
  link.ping();
  auto pong = link.waitFor(kPong, 0, 5s);
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->payload.empty());

  // Closing rules.
  for (auto [type, payload] : std::vector<std::pair<uint8_t, std::string>>{{kOpen, "\x03"}, {5, ""}, {kOpened, ""}}) {
    HeadsetLink bad(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(bad.authenticate(configuration.token));
    bad.sendFrame(type, 1, payload);
    EXPECT_TRUE(bad.waitClosed(5s)) << int(type);
  }
  {
    HeadsetLink big(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(big.authenticate(configuration.token));
    auto header = encodeRelayFrame(kData, 1, "");
    header[5] = 0x01;
    header[6] = 0x80;
    big.send(header);
    EXPECT_TRUE(big.waitClosed(5s));
  }
  {
    HeadsetLink many(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(many.authenticate(configuration.token));
    for (uint32_t c = 1; c <= 32; ++c) ASSERT_TRUE(many.openAndWait(c, kDestinationSync)) << c;
    many.open(33, kDestinationSync);
    EXPECT_TRUE(many.waitClosed(5s));
  }
  // Eight peers at once; the ninth is cancelled.
  std::vector<std::unique_ptr<HeadsetLink>> peers;
  for (int i = 0; i < 7; ++i) {
    peers.push_back(std::make_unique<HeadsetLink>(service.linkPort, configuration.fingerprint));
    ASSERT_TRUE(peers.back()->authenticate(configuration.token));
  }
  EXPECT_THROW(HeadsetLink(service.linkPort, configuration.fingerprint), HeadsetError);
  link.ping();
  EXPECT_TRUE(link.waitFor(kPong, 0, 5s)) << "the first peer is still served";
}

TEST(ServiceLinks, PairingWithTheServiceProcess) {
  Service service;
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  auto window = service.link + "/link-pairing.json";
  auto open = [&](const std::string& code) {
    std::ofstream(window, std::ios::trunc) << nlohmann::json{{"code", code}, {"expires", 4e9}, {"attempts", 0}}.dump();
  };

  open("246810");
  auto reply = HeadsetLink(service.linkPort, configuration.fingerprint).pair("246810", "Quest 3");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->magic, "OMPK");
  auto paired = LinkConfiguration::parse(reply->text);
  EXPECT_EQ(paired.fingerprint, configuration.fingerprint);
  EXPECT_EQ(paired.token, configuration.token);
  EXPECT_EQ(paired.host, "127.0.0.1");
  EXPECT_FALSE(fs::exists(window));
  EXPECT_TRUE(process.waitForStderr("] paired headset \"Quest 3\"", 2000ms));

  open("246810");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    auto wrong = HeadsetLink(service.linkPort, configuration.fingerprint).pair("111111");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->magic, "OMPE");
    EXPECT_EQ(wrong->text, "That code is not right. Check the code in Ombrel Desktop.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
  }
  EXPECT_TRUE(process.waitForStderr("] pairing window closed after 5 wrong codes", 2000ms));
  auto closed = HeadsetLink(service.linkPort, configuration.fingerprint).pair("246810");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "Open Ombrel Desktop on your Mac and click Pair a headset, then enter the code it shows.");
}

TEST(ServiceLinks, AuthenticationAndSilenceTimeOuts) {
  Service service;
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  std::thread silent([&] {
    try {
      HeadsetLink link(service.linkPort, configuration.fingerprint);
      ASSERT_TRUE(link.authenticate(configuration.token));
      auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(link.waitClosed(45s));
      auto elapsed = std::chrono::steady_clock::now() - started;
      EXPECT_GE(elapsed, 29s);
      EXPECT_LE(elapsed, 37s);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "silent headset: " << error.what();
    }
  });
  HeadsetLink quiet(service.linkPort, configuration.fingerprint);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet.waitClosed(20s));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 9s);
  EXPECT_LE(elapsed, 12s);
  silent.join();
  // The log line may come just after the connection's end.
  process.waitForStderr("nothing from the headset for 30 s");
  auto log = process.stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[\d\d:\d\d:\d\d\] relay authentication timed out after TLS\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[\d\d:\d\d:\d\d\] relay: nothing from the headset for 30 s; closing its connection\n)")))
      << log;
}

TEST(ServiceLinks, BusyLinkPortIsFatal) {
  Service service;
  boost::asio::io_context context;
  tcp::acceptor busy(context, tcp::endpoint(tcp::v6(), 0));
  service.linkPort = busy.local_endpoint().port();
  ChildProcess process(service.options({}));
  EXPECT_EQ(process.waitExit(), 1);
  EXPECT_NE(process.stderrText().find("] fatal: secure relay failed: Address already in use\n"), std::string::npos)
      << process.stderrText();
}

}  // namespace
