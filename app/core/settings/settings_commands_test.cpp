// The settings, speech and pack-removal commands with and without a service
// connection.
#include "app/core/settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include "app/core/connection/service_connection_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::ipc {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::eventually;
namespace frames = ombrel::service;

Answer run(const std::string& command, Json arguments, const macos::Helpers& helpers) {
  for (const auto& c : appCommands()) {
    if (c.name != command) continue;
    Call call{.command = command, .arguments = std::move(arguments), .window = "main", .raw = {}, .headers = {}};
    auto args = takeArguments(c, call);
    if (auto* error = std::get_if<std::string>(&args)) return Answer::failure(*error);
    return c.body(std::get<Args>(args), helpers);
  }
  return Answer::failure("no such command");
}

TEST(SettingsCommands, WithoutAServiceConnectionTheyAnswerAsTheModeHasNone) {
  macos::Helpers none;
  struct Case {
    std::string command;
    Json arguments;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases = {
      {"settings", {{"since", 0}}, true, nullptr},
      {"speech_status", {{"since", 0}}, true, nullptr},
      {"settings_set", {{"values", {{"terminal_theme", "nord"}}}}, false, "Quest settings aren't available in this mode."},
      {"settings_action", {{"action", "recenter"}}, false, "Quest settings aren't available in this mode."},
      {"pack_remove", {{"pack", "city.paris"}}, false, "Quest settings aren't available in this mode."},
      {"speech_action", {{"payload", {{"action", "refresh"}}}}, false, "Speech management isn't available in this mode."},
  };
  for (const auto& c : cases) {
    auto answer = run(c.command, c.arguments, none);
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
  macos::refresh_speech(none);  // nothing to do, nothing fails
}

TEST(SettingsCommands, ReachTheServiceAsFramesOrFailWithTheConnectionsText) {
  settings::testing::FakeMainPort fake;
  macos::Helpers helpers;
  settings::Client::Timing timing;
  timing.first_retry = 20ms;
  helpers.service_client = settings::Client::start(fake.port(), timing);
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0).size() == 1; }));

  EXPECT_EQ(run("settings", {{"since", 0}}, helpers).value.dump(),
            R"({"linked":false,"revision":0,"settings":null,"error_id":0,"error":null})");
  EXPECT_EQ(run("speech_status", {{"since", 0}}, helpers).value.dump(), R"({"linked":false,"revision":0,"status":null})");
  struct Case {
    std::string command;
    Json arguments;
    std::optional<std::string> error;  // none: sent
  };
  const std::vector<Case> cases = {
      {"settings_set", {{"values", Json::array({1, 2})}}, "settings values must be an object"},
      {"speech_action", {{"payload", "refresh"}}, "speech action payload must be an object"},
      {"settings_set", {{"values", {{"terminal_theme", "nord"}}}}, std::nullopt},
      {"speech_action", {{"payload", {{"action", "select_model"}, {"model", "en-small"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = run(c.command, c.arguments, helpers);
    EXPECT_EQ(answer.ok, !c.error) << c.command;
    if (c.error) {
      EXPECT_EQ(answer.value, *c.error) << c.command;
    }
  }
  macos::refresh_speech(helpers);
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0).size() == 4; }));
  auto sent = fake.framesOf(0);
  EXPECT_EQ(std::string(sent[1].body.begin(), sent[1].body.end()), R"({"values":{"terminal_theme":"nord"}})");
  EXPECT_EQ(std::string(sent[2].body.begin(), sent[2].body.end()), R"({"action":"select_model","model":"en-small"})");
  EXPECT_EQ(sent[3].kind, frames::rawValue(frames::Kind::speechAction));
  EXPECT_EQ(std::string(sent[3].body.begin(), sent[3].body.end()), R"({"action":"refresh"})");

  helpers.service_client->stop();
  EXPECT_EQ(run("settings_action", {{"action", "recenter"}}, helpers).value, "The ombrel service isn't reachable right now.");
}

}  // namespace
}  // namespace ombrel_desktop::ipc
