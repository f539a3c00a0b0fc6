// The status and restart commands over running service instances, and the
// pairing block against the real service's terminal sync control socket.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/core/app_config.hpp"
#include "app/core/ipc/ipc.hpp"
#include "app/core/keys/api_keys.hpp"
#include "app/core/supervisor/service_args.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "app/core/pairing/sync_control_client.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;

Answer call(Dispatcher& dispatcher, const std::string& command, Json arguments) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  dispatcher.dispatch({.command = command, .arguments = std::move(arguments), .window = "main", .raw = {}, .headers = {}},
                      [&answer](Answer a) { answer.set_value(std::move(a)); });
  if (future.wait_for(15s) != std::future_status::ready) return Answer::failure("no answer");
  return future.get();
}

class AppStatus : public ::testing::Test {
 protected:
  AppStatus() {
    ::setenv("HOME", run_.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    helpers_.log = std::make_shared<service::Log>();
    helpers_.link_directory = run_.path() / "link";
  }
  ~AppStatus() override { service::shutdown_all(helpers_.services, true); }

  void startServices() {
    for (bool detached : {false, true}) {
      service::ServiceConfig config;
      config.program = testing::fakeServiceProgram();
      config.name = detached ? "ombrel-streamer" : "ombrel-desktop-service";
      config.args = detached ? std::vector<std::string>{"--display-service"} : std::vector<std::string>{"--port", "7300"};
      config.detached = config.independent = detached;
      config.attached = !detached;
      auto service = service::Service::create(config, helpers_.log);
      ASSERT_TRUE(service->start({[](int) {}, "/nonexistent/ombrel-desktop"}, nullptr));
      helpers_.services.push_back(service);
    }
    ASSERT_TRUE(eventually([&] {
      for (auto& s : helpers_.services) {
        auto now = s->snapshot();
        if (!now.pid || now.state != service::State::running) return false;
      }
      return true;
    }));
  }

  testing::PrivateRunFolder run_;
  macos::Helpers helpers_;
};

TEST_F(AppStatus, RecordShowsTheServicesAndNewLogLines) {
  startServices();
  fs::create_directories(helpers_.link_directory);
  std::ofstream(helpers_.link_directory / "ai-sharing-v1-gemini") << "1766000000";
  std::ofstream(helpers_.link_directory / "ai-sharing-v1-openai") << "0";
  Dispatcher dispatcher(helpers_, appCommands());
  auto answer = call(dispatcher, "status", {{"since", 0}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Members in the record's own order.
  const Json& record = answer.value;
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "services", "logs", "permissions", "api_keys", "ai_sharing",
                                            "ghost_recording_available", "ghost_recording_folder", "launch_agent", "pairing"}));
  EXPECT_EQ(record["name"], "Ombrel Desktop");
  EXPECT_EQ(record["version"], "0.1.32");
  ASSERT_EQ(record["services"].size(), 2u);
  EXPECT_EQ(record["services"][0]["name"], "ombrel-desktop-service");
  EXPECT_EQ(record["services"][0]["state"], "running");
  EXPECT_EQ(record["services"][0]["args"], Json::array({"--port", "7300"}));
  EXPECT_EQ(record["services"][1]["name"], "ombrel-streamer");
  EXPECT_TRUE(record["services"][1]["pid"].is_number());
  ASSERT_FALSE(record["logs"].empty());
  EXPECT_EQ(record["logs"][0]["seq"], 1);
  EXPECT_EQ(record["ai_sharing"], Json({{"claude", false}, {"gemini", true}, {"openai", false}}));
  EXPECT_EQ(record["api_keys"], Json({{"anthropic", false}, {"elevenlabs", false}, {"gemini", false}, {"openai", false}}));
  EXPECT_EQ(record["ghost_recording_available"], std::string(kBuildIdentifier) == "dev.brevant.ombrel.desktop.local");
  EXPECT_EQ(record["launch_agent"], nullptr);
  EXPECT_EQ(record["pairing"], nullptr);  // terminal sync off

  uint64_t newest = record["logs"].back()["seq"].get<uint64_t>();
  auto later = call(dispatcher, "status", {{"since", newest + 1000}});
  EXPECT_TRUE(later.value["logs"].empty());

  fs::create_directories(run_.path() / ".config" / "autostart");
  std::ofstream(run_.path() / ".config" / "autostart" / "dev.brevant.ombrel.desktop.desktop")
      << "[Desktop Entry]\nType=Application\nExec=ombrel-desktop\n";
  EXPECT_EQ(call(dispatcher, "status", {{"since", newest}}).value["launch_agent"], "dev.brevant.ombrel.desktop");
}

TEST_F(AppStatus, RestartServiceByNameOrAllAttached) {
  startServices();
  Dispatcher dispatcher(helpers_, appCommands());
  auto pidOf = [&](int i) { return helpers_.services[i]->snapshot().pid; };
  auto main = pidOf(0), streamer = pidOf(1);
  EXPECT_TRUE(call(dispatcher, "restart_service", {{"name", nullptr}}).ok);
  ASSERT_TRUE(eventually([&] { return pidOf(0) && pidOf(0) != main; }));
  EXPECT_EQ(pidOf(1), streamer);
  EXPECT_TRUE(call(dispatcher, "restart_service", {{"name", "ombrel-streamer"}}).ok);
  ASSERT_TRUE(eventually([&] { return pidOf(1) && pidOf(1) != streamer; }));
}

TEST_F(AppStatus, PairingBlockFromTheRealSyncServiceAndWhenItIsDown) {
  helpers_.control_socket = run_.path() / "state" / "missing.sock";
  Dispatcher down(helpers_, appCommands());
  auto record = call(down, "status", {{"since", 0}}).value;
  EXPECT_EQ(record["pairing"]["waiting"], Json::array());
  EXPECT_EQ(record["pairing"]["connected"], 0);
  EXPECT_EQ(record["pairing"]["session"], nullptr);
  EXPECT_EQ(record["pairing"]["error"], "connecting to tmux sync: No such file or directory");

  // The real service with terminal sync in the app's scope.
  const auto state = run_.path() / "state";
  ::setenv("OMBREL_TMUX_STATE", state.c_str(), 1);
  auto main = tmux_sync::options({"--port", "0", "--link-port", "0", "--tmux-sync-port", "0"}, "dev.brevant.ombrel.desktop");
  ::unsetenv("OMBREL_TMUX_STATE");
  ASSERT_TRUE(main.controlSocket);
  std::vector<std::string> arguments{std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service"};
  arguments.insert(arguments.end(), main.args.begin(), main.args.end());
  ChildProcess service({.arguments = arguments,
                        .environment = {{"HOME", run_.path().string()},
                                        {"XDG_DATA_HOME", (run_.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", run_.path().string()},
                                        {"TMUX_TMPDIR", run_.path().string()},
                                        {"OMBREL_TMUX_STATE", state.string()},
                                        {"OMBREL_TMUX_SOCKET", (state / "tmux.sock").string()},
                                        {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + run_.path().string() + "/no-bus"}},
                        .pipeStdin = true,
                        .inChild = {}});
  helpers_.control_socket = main.controlSocket;
  Dispatcher up(helpers_, appCommands());
  Json pairing;
  ASSERT_TRUE(eventually([&] {
    pairing = call(up, "status", {{"since", 0}}).value["pairing"];
    return pairing["error"].is_null();
  }, 20s)) << pairing << service.stderrText();
  EXPECT_TRUE(pairing["session"].is_string());
  EXPECT_EQ(pairing["devices"], Json::array());
  EXPECT_EQ(pairing["connected"], 0);
  // A wrong code is the sync service's own refusal, passed on.
  auto approve = call(up, "approve_pairing", {{"code", "000000"}});
  EXPECT_FALSE(approve.ok);
  EXPECT_TRUE(approve.value.is_string());
  auto reject = call(up, "reject_pairing", Json::object());
  EXPECT_TRUE(reject.ok) << reject.value;
  EXPECT_EQ(reject.value, "Rejected 0 waiting headset(s).");
  service.signal(SIGTERM);
  service.waitExit(10s);
  ChildProcess({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-S", (state / "tmux.sock").string(), "kill-server"},
                .environment = {},
                .pipeStdin = false,
                .inChild = {}})
      .waitExit(10s);
}

// With the services a desktop runs, the record follows the keyring and the
// accessibility bus as they change, whoever changes them: answered from
// memory, it says what asking the bus each time would.
TEST(AppStatusOnADesktop, KeysAndAccessibilityFollowTheSessionBus) {
  testing::PrivateRunFolder run;
  ::setenv("HOME", run.path().c_str(), 1);
  ombrel::testing::DesktopSession session(run.path(), {});
  ASSERT_EQ(session.error(), "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  macos::Helpers helpers;
  helpers.log = std::make_shared<service::Log>();
  helpers.link_directory = run.path() / "link";
  Dispatcher dispatcher(helpers, appCommands());
  auto record = [&] { return call(dispatcher, "status", {{"since", 0}}).value; };
  const Json none = {{"anthropic", false}, {"elevenlabs", false}, {"gemini", false}, {"openai", false}};
  EXPECT_EQ(record()["api_keys"], none);
  EXPECT_EQ(record()["permissions"]["accessibility"], true);

  // Another program stores a key, and removes it again.
  int status = -1;
  session.run({"/usr/bin/secret-tool", "store", "--label=key", "service", "dev.brevant.ombrel", "account", "openai-api-key"},
              &status, "sk-outside");
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return record()["api_keys"]["openai"] == true; }, 10s)) << record();
  // The app's own write shows at once.
  EXPECT_EQ(keychain::set_api_key("gemini", "gm-key"), std::nullopt);
  EXPECT_EQ(record()["api_keys"]["gemini"], true);
  session.run({"/usr/bin/secret-tool", "clear", "service", "dev.brevant.ombrel", "account", "openai-api-key"}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return record()["api_keys"]["openai"] == false; }, 10s)) << record();
  EXPECT_EQ(keychain::delete_api_key("gemini"), std::nullopt);
  EXPECT_EQ(record()["api_keys"], none);
  EXPECT_FALSE(fs::exists(run.path() / ".config/ombrel/gemini-api-key")) << "the key went to the keyring";

  // The accessibility bus goes and comes back.
  ASSERT_TRUE(session.stopAccessibility());
  EXPECT_TRUE(eventually([&] { return record()["permissions"]["accessibility"] == false; }, 10s));
  ASSERT_TRUE(session.startAccessibility());
  EXPECT_TRUE(eventually([&] { return record()["permissions"]["accessibility"] == true; }, 10s));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(SyncControlClient, PairingRecordFromAStatusReply) {
  nlohmann::json reply = {{"ok", true},
                {"session", "main"},
                {"listen", "0.0.0.0:7272"},
                {"headsets", {"d2"}},
                {"devices", {{{"id", "d1"}, {"name", "Quest A"}, {"paired_at", 1}}, {{"id", "d2"}, {"name", "Quest B"}, {"paired_at", 2}}}},
                {"pending", {{{"name", "Quest C"}, {"peer", "10.0.0.5:5000"}}}}};
  auto record = tmux_sync::pairingRecord(reply);
  EXPECT_EQ(record.dump(),
            R"({"waiting":[{"name":"Quest C","peer":"10.0.0.5:5000"}],"devices":[{"id":"d1","name":"Quest A","paired_at":1,"connected":false},{"id":"d2","name":"Quest B","paired_at":2,"connected":true}],"connected":1,"session":"main","listen":"0.0.0.0:7272","error":null})");
  reply.erase("headsets");
  record = tmux_sync::pairingRecord(reply);
  EXPECT_EQ(record["connected"], 0);
  EXPECT_EQ(record["devices"][1]["connected"], false);
}

}  // namespace
}  // namespace ombrel_desktop::ipc
