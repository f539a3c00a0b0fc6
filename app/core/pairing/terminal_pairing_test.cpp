// Terminal pairing commands against the terminal sync service's real control
// socket and pairing store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "app/core/pairing/terminal_pairing.hpp"
#include "terminal/sync/control.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

namespace ombrel_desktop {
namespace {

using namespace sync_test;
namespace ctl = ombrel_tmux_sync::control;
namespace pr = ombrel_tmux_sync::pairing;
using nlohmann::json;

class TerminalPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing = pr::Pairing::load(dir / "devices.json");
    hub = std::make_shared<FakeHub>(rt.context.get_executor(), "main");
    auto info = std::make_shared<ctl::ControlInfo>();
    info->listen = "127.0.0.1:7272";
    path = dir / "tmux-sync.sock";
    asio::co_spawn(rt.context, ctl::run(path, ctl::Context{hub, pairing, info}), asio::detached);
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    client.emplace(path);
  }
  void TearDown() override { rt.stop(); }

  // A headset asking to pair with `code`; its decision lands in `decisions`.
  void headset_waits(const std::string& code, const std::string& name) {
    auto request = pairing->request(rt.context.get_executor(), code, name, "127.0.0.1:40000");
    ASSERT_TRUE(request);
    asio::co_spawn(
        rt.context,
        [this, code, receiver = std::move(request.value().decision)]() mutable -> asio::awaitable<void> {
          auto decision = co_await receiver.receive();
          std::lock_guard guard(lock);
          decisions[code] = decision.value_or(pr::Decision{});
        },
        asio::detached);
  }
  std::optional<pr::Decision> decision(const std::string& code) {
    std::lock_guard guard(lock);
    auto at = decisions.find(code);
    if (at == decisions.end()) return std::nullopt;
    return at->second;
  }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<pr::Pairing> pairing;
  std::shared_ptr<FakeHub> hub;
  fs::path path;
  std::optional<tmux_sync::Client> client;
  std::mutex lock;
  std::map<std::string, pr::Decision> decisions;
};

TEST_F(TerminalPairingTest, ApprovingTheCodeLetsTheWaitingHeadsetIn) {
  headset_waits("123456", "Quest Blue");
  headset_waits("654321", "Quest Red");
  headset_waits("111222", "Quest Green");

  auto record = tmux_sync::pairingRecord(client->request(json{{"cmd", "status"}}));
  EXPECT_EQ(record["waiting"].size(), 3u);
  EXPECT_EQ(record["session"], "main");
  EXPECT_EQ(record["listen"], "127.0.0.1:7272");
  EXPECT_EQ(record["error"], nullptr);

  auto approved = macos::approve_pairing(&*client, " 123 456\n");
  EXPECT_TRUE(approved.ok) << approved.text;
  EXPECT_EQ(approved.text, "Paired Quest Blue.");
  ASSERT_TRUE(eventually([&] { return decision("123456").has_value(); }));
  auto granted = *decision("123456");
  EXPECT_TRUE(granted.approved);
  auto known = pairing->verify(granted.token);
  ASSERT_TRUE(known) << "the headset's token now opens the door";
  EXPECT_EQ(known->name, "Quest Blue");

  auto again = macos::approve_pairing(&*client, "123456");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "no headset is waiting with code 123456") << "the service's own words";

  auto rejected = macos::reject_pairing(&*client);
  EXPECT_EQ(rejected.text, "Rejected 2 waiting headset(s).");
  ASSERT_TRUE(eventually([&] { return decision("654321") && decision("111222"); }));
  EXPECT_FALSE(decision("654321")->approved);

  record = tmux_sync::pairingRecord(client->request(json{{"cmd", "status"}}));
  ASSERT_EQ(record["devices"].size(), 1u);
  EXPECT_EQ(record["devices"][0]["name"], "Quest Blue");
  EXPECT_EQ(record["devices"][0]["connected"], false);
  EXPECT_EQ(record["waiting"], json::array());

  auto forgot = macos::unpair_headset(&*client, granted.device.id);
  EXPECT_EQ(forgot.text, "Forgot Quest Blue.");
  EXPECT_FALSE(pairing->verify(granted.token));
  EXPECT_EQ(macos::unpair_headset(&*client, granted.device.id).text,
            "no paired device matches " + granted.device.id);
}

TEST_F(TerminalPairingTest, InvalidInputIsRefusedWithoutAskingTheService) {
  headset_waits("123456", "Quest");
  for (const char* code : {"12345", "1234567", "12345a", "１２３４５６", "", "12-3456"}) {
    auto reply = macos::approve_pairing(&*client, code);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Enter the six-digit code shown on the headset.") << code;
  }
  for (const char* id : {"", "a/b", "a_b", "a b", "é"}) {
    auto reply = macos::unpair_headset(&*client, id);
    EXPECT_EQ(reply.text, "Unknown headset.") << id;
  }
  EXPECT_EQ(pairing->pending().size(), 1u);
  EXPECT_FALSE(decision("123456"));

  for (auto reply : {macos::approve_pairing(nullptr, "123456"), macos::reject_pairing(nullptr),
                     macos::unpair_headset(nullptr, "abc")}) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "The terminal listener is disabled.");
  }
}

TEST_F(TerminalPairingTest, TheWatchFollowsTheNumberOfWaitingHeadsets) {
  std::vector<uint64_t> tray;
  int opened = 0;
  auto step = [&](uint64_t last) {
    return macos::watch_step(*client, last, [&](uint64_t n) { tray.push_back(n); }, [&] { ++opened; });
  };
  uint64_t last = step(0);
  EXPECT_EQ(last, 0u);
  EXPECT_TRUE(tray.empty());
  headset_waits("100000", "A");
  last = step(last);
  EXPECT_EQ(tray, std::vector<uint64_t>{1});
  EXPECT_EQ(opened, 1);
  headset_waits("200000", "B");
  last = step(step(last));  // the same count twice: one change only
  EXPECT_EQ(tray, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(opened, 2);
  ASSERT_TRUE(pairing->approve("100000"));
  last = step(last);
  EXPECT_EQ(tray, (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(opened, 2) << "fewer waiting headsets only update the tray";

  // The service gone: the count falls to 0.
  rt.stop();
  fs::remove(path);
  last = step(last);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(tray.back(), 0u);
}

TEST(TerminalPairingClientTest, FailuresOfTheSocketAndTheReplyHaveTheirTexts) {
  TempDir dir;
  tmux_sync::Client missing(dir / "none.sock");
  auto result = missing.request(json{{"cmd", "status"}});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "connecting to tmux sync: No such file or directory");
  auto record = tmux_sync::pairingRecord(result);
  EXPECT_EQ(record.dump(),
            R"({"waiting":[],"devices":[],"connected":0,"session":null,"listen":null,"error":"connecting to tmux sync: No such file or directory"})");

  // A socket that accepts and then answers with a canned line, or never.
  const fs::path path = dir / "sync.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  struct Case {
    std::string reply;  // empty: no answer at all
    std::string error;
  } cases[] = {
      {"{\"ok\":false}\n", "The terminal request failed."},
      {"{\"ok\":false,\"error\":\"it broke\"}\n", "it broke"},
      {"{\"ok\":\"true\"}\n", "The terminal request failed."},
      {"", "Tmux sync did not respond."},
  };
  tmux_sync::Client client(path);
  for (const auto& c : cases) {
    std::thread peer([&] {
      int connection = ::accept(listener, nullptr, nullptr);
      char buffer[256];
      [[maybe_unused]] auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (!c.reply.empty()) {
        [[maybe_unused]] auto m = ::send(connection, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      }
      ::close(connection);
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = client.request(json{{"cmd", "waiting"}});
    peer.join();
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.reply;
    EXPECT_EQ(std::get<std::string>(got), c.error);
    if (c.reply.empty()) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    }
  }
  // An approval reply without the device still names someone.
  std::thread peer([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    [[maybe_unused]] auto n = ::recv(connection, buffer, sizeof buffer, 0);
    [[maybe_unused]] auto m = ::send(connection, "{\"ok\":true}\n", 12, MSG_NOSIGNAL);
    ::close(connection);
  });
  EXPECT_EQ(macos::approve_pairing(&client, "123456").text, "Paired the headset.");
  peer.join();
  ::close(listener);
}

TEST(TerminalPairingRecordTest, DevicesAreMarkedConnectedByTheirIds) {
  struct Case {
    json reply;
    std::string record;
  } cases[] = {
      {{{"ok", true}, {"devices", {{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "B"}}}}, {"headsets", {"b", "c"}},
        {"pending", {{{"name", "W"}, {"peer", "p"}}}}, {"session", "s"}, {"listen", 5}},
       R"({"waiting":[{"name":"W","peer":"p"}],"devices":[{"id":"a","name":"A","connected":false},{"id":"b","name":"B","connected":true}],"connected":2,"session":"s","listen":null,"error":null})"},
      {{{"ok", true}, {"devices", {{{"id", "a"}, {"name", "A"}}}}, {"pending", "x"}},
       R"({"waiting":[],"devices":[{"id":"a","name":"A","connected":false}],"connected":0,"session":null,"listen":null,"error":null})"},
      {{{"ok", true}, {"devices", {{{"id", 1}}}}, {"headsets", {1}}},
       R"({"waiting":[],"devices":[{"id":1,"connected":true}],"connected":1,"session":null,"listen":null,"error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tmux_sync::pairingRecord(c.reply).dump(), c.record);
}

}  // namespace
}  // namespace ombrel_desktop
