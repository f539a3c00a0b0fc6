// The control socket: one JSON command per line, one compact sorted reply.
#include <sys/stat.h>

#include "terminal/sync/control.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

using namespace sync_test;
namespace ctl = ombrel_tmux_sync::control;
namespace pr = ombrel_tmux_sync::pairing;

namespace {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing = pr::Pairing::load(dir / "devices.json");
    hub = std::make_shared<FakeHub>(rt.context.get_executor(), "main");
    hub->attached = 2;
    hub->screens = 3;
    auto info = std::make_shared<ctl::ControlInfo>();
    info->listen = "127.0.0.1:7272";
    info->fingerprint = std::string(64, 'e');
    context = ctl::Context{hub, pairing, info};
    path = dir / "tmux-sync.sock";
    asio::co_spawn(rt.context, ctl::run(path, context), [this](std::exception_ptr, ombrel_tmux_sync::SyncError e) {
      std::lock_guard guard(lock);
      ended = e.text();
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  }
  // The runtime's thread writes `ended`: stop it before the members go.
  void TearDown() override { rt.stop(); }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<pr::Pairing> pairing;
  std::shared_ptr<FakeHub> hub;
  ctl::Context context;
  fs::path path;
  std::mutex lock;
  std::optional<std::string> ended;
};

}  // namespace

TEST_F(ControlTest, RepliesToEveryCommand) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ControlClient c(path);
  EXPECT_EQ(c.ask(R"j({"cmd":"status"})j"),
            R"j({"attached_terminals":2,"devices":[],"fingerprint":")j" + std::string(64, 'e') +
                R"j(","headsets":[],"listen":"127.0.0.1:7272","ok":true,"orca_reachable":null,"pending":[],"screens":3,"session":"main","terminal_backend":"tmux"})j");
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"", R"j({"error":"bad request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","ok":false})j"},
      {"[]", R"j({"error":"unknown command None","ok":false})j"},
      {R"j({"cmd":5})j", R"j({"error":"unknown command None","ok":false})j"},
      {R"j({"nocmd":1})j", R"j({"error":"unknown command None","ok":false})j"},
      {R"j({"cmd":"Status"})j", R"j({"error":"unknown command Some(\"Status\")","ok":false})j"},
      {R"j({"cmd":"a\"b\n"})j", R"j({"error":"unknown command Some(\"a\\\"b\\n\")","ok":false})j"},
      {R"j({"cmd":"waiting"})j", R"j({"ok":true,"waiting":0})j"},
      {R"j({"cmd":"reject"})j", R"j({"ok":true,"rejected":0})j"},
      {R"j({"cmd":"approve"})j", R"j({"error":"no headset is waiting with code ","ok":false})j"},
      {R"j({"cmd":"approve","code":123456})j", R"j({"error":"no headset is waiting with code ","ok":false})j"},
      {R"j({"cmd":"approve","code":"123456"})j", R"j({"error":"no headset is waiting with code 123456","ok":false})j"},
      {R"j({"cmd":"revoke","device":"x/y"})j", R"j({"error":"no paired device matches x/y","ok":false})j"},
      {R"j({"cmd":"link","code":"1","x":[1]})j", R"j({"error":"the Ombrel relay is unavailable","ok":false})j"},
      {"{\"cmd\":\"waiting\"}\r", R"j({"ok":true,"waiting":0})j"},
      // Numbers beyond a double are malformed lines, not the end of the connection.
      {R"j({"cmd":"approve","code":1e400})j", R"j({"error":"bad request: parse error: number overflow parsing '1e400'","ok":false})j"},
      {R"j({"cmd":"approve","code":55555E555555})j", R"j({"error":"bad request: parse error: number overflow parsing '55555E555555'","ok":false})j"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.ask(k.request), k.reply) << k.request;
  EXPECT_EQ(c.ask("{\"cmd\":"), c.ask("{\"cmd\":").substr(0)) << "the connection stays open after bad requests";
}

TEST_F(ControlTest, ApproveRejectRevokeReachTheStore) {
  std::vector<pr::Request> requests;
  for (const char* code : {"111111", "222222", "333333"}) {
    auto r = pairing->request(rt.context.get_executor(), code, std::string("Q") + code[0], "127.0.0.1:9");
    ASSERT_TRUE(r);
    requests.push_back(std::move(r.value()));
  }
  ControlClient c(path);
  EXPECT_EQ(c.ask(R"j({"cmd":"waiting"})j"), R"j({"ok":true,"waiting":3})j");
  auto status = c.ask_json(R"j({"cmd":"status"})j");
  ASSERT_EQ(status["pending"].size(), 3u);
  EXPECT_EQ(status["pending"][0], (nlohmann::json{{"name", "Q1"}, {"peer", "127.0.0.1:9"}, {"waiting_s", 0}}));

  auto approved = c.ask_json(R"j({"cmd":"approve","code":"222222"})j");
  ASSERT_TRUE(approved["ok"].get<bool>()) << approved.dump();
  const std::string id = approved["device"]["id"];
  EXPECT_EQ(approved["device"], (nlohmann::json{{"id", id}, {"name", "Q2"}}));
  EXPECT_EQ(c.ask(R"j({"cmd":"reject"})j"), R"j({"ok":true,"rejected":2})j");

  status = c.ask_json(R"j({"cmd":"status"})j");
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["id"], id);
  EXPECT_FALSE(status["devices"][0].contains("token_sha256")) << "the digest is not shown";
  EXPECT_TRUE(status["pending"].empty());

  EXPECT_EQ(c.ask(R"j({"cmd":"revoke","device":"Q2"})j"), R"j({"device":{"id":")j" + id + R"j(","name":"Q2"},"ok":true})j");
  EXPECT_TRUE(pairing->devices().empty());
}

TEST_F(ControlTest, LinesInOneWriteAreAnsweredInOrderAndTheLastNeedsNoNewline) {
  ControlClient c(path);
  c.write("{\"cmd\":\"waiting\"}\n{\"cmd\":\"reject\"}\n{\"cmd\":\"nope\"}");
  c.shutdown_send();
  EXPECT_EQ(c.line(), R"j({"ok":true,"waiting":0})j");
  EXPECT_EQ(c.line(), R"j({"ok":true,"rejected":0})j");
  EXPECT_EQ(c.line(), R"j({"error":"unknown command Some(\"nope\")","ok":false})j");
  EXPECT_EQ(c.line(), "<closed>");

  // Bytes that are not UTF-8 close the connection without a reply.
  ControlClient bad(path);
  bad.write("{\"cmd\":\"\xff\"}\n");
  EXPECT_EQ(bad.line(), "<closed>");
  ControlClient still(path);
  EXPECT_EQ(still.ask(R"j({"cmd":"waiting"})j"), R"j({"ok":true,"waiting":0})j");
}

TEST_F(ControlTest, StatusWithAStoppedHubAndASecondServerOnThePath) {
  ctl::Context stopped = context;
  stopped.hub.reset();
  auto reply = rt.call([&] {
    std::promise<nlohmann::json> p;
    auto f = p.get_future();
    asio::co_spawn(
        rt.context,
        [&]() -> asio::awaitable<void> {
          nlohmann::json request = nlohmann::json::object();
          request["cmd"] = "status";
          nlohmann::json reply = co_await ctl::handle(request, stopped);
          p.set_value(reply);
        },
        asio::detached);
    return f;
  });
  auto status = reply.get();
  EXPECT_EQ(status["session"], "");
  EXPECT_EQ(status["attached_terminals"], 0);
  EXPECT_EQ(status["headsets"], nlohmann::json::array());

  // Another server on the same path is refused; the first keeps working.
  std::promise<std::string> second;
  asio::co_spawn(rt.context, ctl::run(path, context),
                 [&](std::exception_ptr, ombrel_tmux_sync::SyncError e) { second.set_value(e.text()); });
  auto text = second.get_future().get();
  EXPECT_EQ(text, "binding " + path.string() + ": already listening at " + path.string());
  ControlClient c(path);
  EXPECT_EQ(c.ask(R"j({"cmd":"waiting"})j"), R"j({"ok":true,"waiting":0})j");
}
