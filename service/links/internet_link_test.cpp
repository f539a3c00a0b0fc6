#include "tests/support/eventually.hpp"
#include "service/links/internet_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/links/link_relay.hpp"
#include "tests/fake-relay/fake_relay.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace ombrel::links;
using namespace ombrel::testing;
using namespace std::chrono_literals;

namespace {

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class InternetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1);
    LinkRelay::Options options;
    options.port = 0;
    options.destinations = {{2, echo.port()}};
    options.directory = temp.path();
    options.advertise = false;
    relay = LinkRelay::create(options);
    relay->start();
    ASSERT_TRUE(eventually([&] { return relay->listening(); }));
  }
  void TearDown() override {
    link.reset();
    relay->stop();
  }

  InternetLinkSettings settings() {
    InternetLinkSettings s;
    s.host = "127.0.0.1";
    s.port = fake.port();
    s.caFile = fake.caFile();
    s.onConnectionEnded = [this](const std::string& path, const std::string& error) {
      std::lock_guard guard(lock);
      ended.emplace_back(path, error);
    };
    return s;
  }
  void start(InternetLinkSettings s) { link = std::make_unique<InternetLink>(relay->identity(), relay->port(), temp.path(), s); }
  std::vector<std::pair<std::string, std::string>> endings() {
    std::lock_guard guard(lock);
    return ended;
  }
  std::unique_ptr<HeadsetLink> headsetThrough(uint16_t tapPort) {
    HeadsetLink::Options options;
    options.port = tapPort;
    options.fingerprint = relay->identity().fingerprint;
    return std::make_unique<HeadsetLink>(options);
  }
  void openWindow(const std::string& code, double expires) {
    std::ofstream out(temp / "link-pairing.json", std::ios::trunc);
    out << nlohmann::json{{"code", code}, {"expires", expires}, {"attempts", 0}}.dump();
  }

  ScratchDir temp;
  LocalServer echo{LocalServer::Mode::echo};
  FakeRelay fake{temp.path()};
  std::shared_ptr<LinkRelay> relay;
  std::unique_ptr<InternetLink> link;
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> ended;
};

TEST(InternetLinkDigest, LabelThenTokenAsLowercaseHex) {
  std::vector<uint8_t> token(32, 0xAB);
  auto value = InternetLink::digest("ombrel-internet-room-v1", token);
  std::vector<uint8_t> input{'o', 'm', 'b', 'r', 'e', 'l', '-', 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', '-',
                             'r', 'o', 'o', 'm', '-', 'v', '1'};
  input.insert(input.end(), token.begin(), token.end());
  EXPECT_EQ(value, sha256Hex(input));
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(value, InternetLink::digest(defaultBearerLabel, token));
  EXPECT_EQ(defaultRoomLabel.size(), 23u);
  EXPECT_EQ(defaultBearerLabel.size(), 23u);
}

TEST(InternetLinkBackoff, DoublesToTheCapAndRestartsAfterAStableConnection) {
  InternetLinkSettings s;
  std::vector<double> waits;
  std::chrono::duration<double> delay{0};
  for (int i = 0; i < 8; ++i) waits.push_back((delay = nextInternetBackoff(delay, false, s)).count());
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(nextInternetBackoff(delay, true, s).count(), 2);
}

TEST(InternetLinkSettingsTest, FromEnvironment) {
  ::setenv("OMBREL_RELAY_HOST", "relay.example.test:8443", 1);
  ::setenv("OMBREL_RELAY_ROOM_LABEL", "abcdefghijklmnopqrstuvw", 1);
  ::setenv("OMBREL_RELAY_BEARER_LABEL", "too short", 1);
  auto s = InternetLinkSettings::fromEnvironment();
  EXPECT_EQ(s.host, "relay.example.test");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.roomLabel, "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(s.bearerLabel, defaultBearerLabel);
  ::unsetenv("OMBREL_RELAY_HOST");
  ::unsetenv("OMBREL_RELAY_ROOM_LABEL");
  ::unsetenv("OMBREL_RELAY_BEARER_LABEL");
}

TEST_F(InternetLinkTest, HeadsetReachesTheLinkRelayThroughTheRoom) {
  start(settings());
  auto mac = fake.waitMac("room");
  ASSERT_TRUE(mac);
  auto upgrade = fake.upgrades().at(0);
  EXPECT_EQ(upgrade.path, "room");
  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& [name, value] : upgrade.headers)
    if (name == "x-ombrel-role" || name == "x-ombrel-session" || name == "Authorization") ours.emplace_back(name, value);
  const auto& token = relay->identity().token;
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"x-ombrel-role", "mac"},
                      {"x-ombrel-session", InternetLink::digest(defaultRoomLabel, token)},
                      {"Authorization", "Bearer " + InternetLink::digest(defaultBearerLabel, token)}}));

  auto headset = headsetThrough(mac->tap(true));
  EXPECT_EQ(headset->peerFingerprint(), relay->identity().fingerprint) << "TLS runs end to end to the link relay";
  ASSERT_TRUE(headset->authenticate(token));  // "OML1"
  ASSERT_TRUE(headset->openAndWait(1, kDestinationMain));
  std::string big(100000, 'x');
  for (size_t offset = 0; offset < big.size(); offset += 25000) headset->data(1, big.substr(offset, 25000));
  auto echoed = headset->readChannel(1, big.size(), 10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, big);
  for (size_t size : mac->binarySizes()) EXPECT_LE(size, 32768u);

  // The headset leaves: the relay service says so with a text message, the
  // bridge ends normally and the websocket closes with 1000.
  headset->disconnect();
  EXPECT_EQ(mac->closeCode(), 1000);
  ASSERT_TRUE(eventually([&] { return !endings().empty(); }));
  EXPECT_EQ(endings()[0], (std::pair<std::string, std::string>{"room", ""}));
  // And the room is entered again.
  EXPECT_TRUE(fake.waitMac("room", 10s));
}

TEST_F(InternetLinkTest, WatchdogPingsEveryTwentiethTick) {
  auto s = settings();
  s.tick = 10ms;
  const auto begun = std::chrono::steady_clock::now();
  start(s);
  auto mac = fake.waitMac("room");
  ASSERT_TRUE(mac);
  // Pings come, but at most one per twenty ticks of the time gone by (a busy
  // machine only makes the ticks fewer), never one per tick.
  ASSERT_TRUE(eventually([&] { return mac->pings() >= 3; }));
  const auto pings = mac->pings();
  const auto gone = std::chrono::steady_clock::now() - begun;
  EXPECT_LE(pings, static_cast<size_t>(gone / (20 * s.tick)) + 1) << std::chrono::duration<double>(gone).count() << " s";
}

TEST_F(InternetLinkTest, RefusingRelayGivesDoublingWaits) {
  fake.refuse(true);
  auto s = settings();
  s.firstBackoff = 100ms;
  s.backoffCap = 800ms;
  start(s);
  ASSERT_TRUE(eventually([&] { return fake.upgrades().size() >= 7; }, 10s));
  link.reset();
  auto upgrades = fake.upgrades();
  std::vector<double> expected{0.1, 0.2, 0.4, 0.8, 0.8, 0.8};
  for (size_t i = 0; i < expected.size(); ++i) {
    double wait = std::chrono::duration<double>(upgrades[i + 1].at - upgrades[i].at).count();
    EXPECT_GE(wait, expected[i]) << "wait " << i;
    EXPECT_LT(wait, expected[i] + 0.35) << "wait " << i;  // short of the next doubling, on a busy machine too
  }
  // Cancelled while waiting: no further attempt.
  size_t count = fake.upgrades().size();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(fake.upgrades().size(), count);
}

TEST_F(InternetLinkTest, FirstMessageMustBeReady) {
  struct Case {
    bool text;
    std::string message;
    std::string error;  // "*": any error other than the relay-response one
  };
  std::vector<Case> cases{
      {false, "binary", "Invalid internet relay response"},
      {true, R"({"type":"ready","room":"a"})", ""},
      {true, R"({"type":"ready","room":1})", "Invalid internet relay response"},
      {true, R"({"type":"hello"})", "Invalid internet relay response"},
      {true, R"(["ready"])", "Invalid internet relay response"},
      {true, "ready", "*"},
  };
  auto s = settings();
  s.firstBackoff = 10ms;
  start(s);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto mac = fake.waitMac("room");
    ASSERT_TRUE(mac) << i;
    if (cases[i].text)
      mac->sendText(cases[i].message);
    else
      mac->sendBinary(cases[i].message);
    if (cases[i].error.empty()) mac->sendText("bye");  // a text during the bridge ends it normally
    EXPECT_EQ(mac->closeCode(), 1000) << i;
    ASSERT_TRUE(eventually([&] { return endings().size() > i; })) << i;
    auto error = endings()[i].second;
    if (cases[i].error == "*") {
      EXPECT_FALSE(error.empty()) << i;
      EXPECT_NE(error, "Invalid internet relay response") << i;
    } else {
      EXPECT_EQ(error, cases[i].error) << i;
    }
  }
}

TEST_F(InternetLinkTest, PairingThroughTheRelayWaitsForTheUsersApproval) {
  std::string code = "482913";
  double expires = unixNow() + 120;
  openWindow(code, expires);
  auto s = settings();
  s.windowPoll = 100ms;
  s.tick = 100ms;
  s.windowGrace = 300ms;
  start(s);
  auto mac = fake.waitMac("pair");
  ASSERT_TRUE(mac);
  std::map<std::string, std::string> headers;
  for (auto& upgrade : fake.upgrades())
    if (upgrade.path == "pair")
      for (auto& [name, value] : upgrade.headers) headers[name] = value;
  EXPECT_EQ(headers["x-ombrel-session"], code);
  EXPECT_EQ(headers["Authorization"], "Bearer " + relay->identity().fingerprint);

  std::string approval = "0F3C2A64-6F0A-4E55-9B1D-3A1E2C0D9B7E";
  mac->sendText(nlohmann::json{{"type", "verify"}, {"verification", "123456"}, {"approval", approval}}.dump());
  auto pending = temp / "link-pairing-pending.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(pending); }));
  struct stat info {};
  ASSERT_EQ(::stat(pending.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto record = InternetPairingApproval::read(pending);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (InternetPairingApproval{code, expires, "123456", approval}));

  // The headset is ready first: no echo until the user approved.
  mac->sendText(R"({"type":"ready"})");
  EXPECT_FALSE(mac->read(700ms)) << "the echo must wait for the approval file";
  // An approval for another verification does not count.
  writePrivate(InternetPairingApproval{code, expires, "654321", approval}.json(), temp / "link-pairing-approved.json");
  EXPECT_FALSE(mac->read(500ms));
  writePrivate(record->json(), temp / "link-pairing-approved.json");
  auto echo = mac->read();
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->text);
  EXPECT_EQ(echo->data, approval);
  EXPECT_TRUE(eventually([&] { return !fs::exists(pending) && !fs::exists(temp / "link-pairing-approved.json"); }));

  // The bridge runs: the headset makes the ordinary pairing request.
  auto headset = headsetThrough(mac->tap(false));
  auto reply = headset->pair(code, "Quest");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->magic, "OMPK");
  // The link relay ends the pairing connection after its reply; the bridge
  // ends with it.
  EXPECT_EQ(mac->closeCode(5s), 1000);
  EXPECT_FALSE(fs::exists(temp / "link-pairing.json"));
}

TEST_F(InternetLinkTest, PairingRefusals) {
  std::string approval = "0F3C2A64-6F0A-4E55-9B1D-3A1E2C0D9B7E";
  struct Case {
    nlohmann::json request;
    std::string error;
  };
  std::vector<Case> cases{
      {{{"type", "verify"}, {"verification", "12345"}, {"approval", approval}}, "Invalid internet pairing request"},
      {{{"type", "verify"}, {"verification", "12345a"}, {"approval", approval}}, "Invalid internet pairing request"},
      {{{"type", "verify"}, {"verification", "１２３４５６"}, {"approval", approval}}, "Invalid internet pairing request"},
      {{{"type", "verify"}, {"verification", "123456"}, {"approval", "not-a-uuid"}}, "Invalid internet pairing request"},
      {{{"type", "Verify"}, {"verification", "123456"}, {"approval", approval}}, "Invalid internet pairing request"},
      {{{"type", "verify"}, {"verification", 123456}, {"approval", approval}}, "Invalid internet relay response"},
  };
  openWindow("111222", unixNow() + 120);
  auto s = settings();
  s.windowPoll = 50ms;
  s.pairingPause = 50ms;
  start(s);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto mac = fake.waitMac("pair");
    ASSERT_TRUE(mac) << i;
    mac->sendText(cases[i].request.dump());
    EXPECT_EQ(mac->closeCode(), 1000) << i;
    ASSERT_TRUE(eventually([&] { return endings().size() > i; })) << i;
    EXPECT_EQ(endings()[i].second, cases[i].error) << i;
  }
  EXPECT_FALSE(fs::exists(temp / "link-pairing-pending.json"));
}

TEST_F(InternetLinkTest, PairingApprovalExpiresAndHeadsetLeaving) {
  std::string approval = "0F3C2A64-6F0A-4E55-9B1D-3A1E2C0D9B7E";
  openWindow("111222", unixNow() + 120);
  auto s = settings();
  s.windowPoll = 50ms;
  s.pairingPause = 50ms;
  s.approvalLimit = 600ms;
  start(s);
  auto verify = nlohmann::json{{"type", "verify"}, {"verification", "123456"}, {"approval", approval}}.dump();

  auto mac = fake.waitMac("pair");
  ASSERT_TRUE(mac);
  mac->sendText(verify);
  EXPECT_EQ(mac->closeCode(), 1001);
  ASSERT_TRUE(eventually([&] { return endings().size() == 1; }));
  EXPECT_EQ(endings()[0].second, "Internet pairing approval expired");
  EXPECT_FALSE(fs::exists(temp / "link-pairing-pending.json"));

  mac = fake.waitMac("pair");
  ASSERT_TRUE(mac);
  mac->sendText(verify);
  mac->sendText(R"({"type": "ready"})");
  EXPECT_EQ(mac->closeCode(), 1001);
  ASSERT_TRUE(eventually([&] { return endings().size() == 2; }));
  EXPECT_EQ(endings()[1].second, "The headset left internet pairing");
  EXPECT_FALSE(fs::exists(temp / "link-pairing-pending.json"));
}

TEST_F(InternetLinkTest, NoPairingConnectionWithoutAnOpenWindow) {
  openWindow("111222", unixNow() - 5);
  auto s = settings();
  s.windowPoll = 50ms;
  s.pairingPause = 50ms;
  s.tick = 50ms;
  s.windowGrace = 300ms;
  start(s);
  EXPECT_FALSE(fake.waitMac("pair", 500ms));
  // A window that changes during a pairing connection closes it with 1001.
  openWindow("333444", unixNow() + 60);
  auto mac = fake.waitMac("pair");
  ASSERT_TRUE(mac);
  auto changed = std::chrono::steady_clock::now();
  openWindow("555666", unixNow() + 60);
  EXPECT_EQ(mac->closeCode(), 1001);
  EXPECT_GE(std::chrono::steady_clock::now() - changed, 300ms) << "the grace before closing";
  // The next pairing connection uses the new code.
  mac = fake.waitMac("pair");
  ASSERT_TRUE(mac);
  auto last = fake.upgrades().back();
  bool newCode = false;
  for (auto& [name, value] : last.headers)
    if (name == "x-ombrel-session") newCode = value == "555666";
  EXPECT_TRUE(newCode);
}

}  // namespace
