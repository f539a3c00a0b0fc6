#include <gtest/gtest.h>

#include <future>

#include "app/core/ipc/ipc.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::ipc {
namespace {

using ombrel::testing::eventually;

Answer call(Dispatcher& dispatcher, const std::string& command, Json arguments) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  dispatcher.dispatch({.command = command, .arguments = std::move(arguments), .window = "main", .raw = {}, .headers = {}},
                      [&answer](Answer a) { answer.set_value(std::move(a)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer::failure("no answer");
  return future.get();
}

// A value of a type the parameter does not take.
Json wrongValue(Kind kind) {
  switch (kind) {
    case Kind::string: case Kind::optString: return 42;
    case Kind::boolean: case Kind::optBool: return "yes";
    case Kind::u64: case Kind::u32: case Kind::optU64: return -1;
    case Kind::stringArray: return Json::array({"a", 1});
    default: return nullptr;
  }
}

// A value the parameter takes.
Json rightValue(Kind kind) {
  switch (kind) {
    case Kind::boolean: case Kind::optBool: return true;
    case Kind::u64: case Kind::u32: case Kind::optU64: return 1;
    case Kind::stringArray: return Json::array();
    default: return "x";
  }
}

bool fromObject(Kind kind) {
  return kind != Kind::window && kind != Kind::app && kind != Kind::channel && kind != Kind::rawBody && kind != Kind::json;
}

TEST(Ipc, TheTableHoldsTheAppsCommandsOnce) {
  auto commands = appCommands();
  EXPECT_EQ(commands.size(), 61u);
  std::set<std::string> names;
  for (const auto& c : commands) EXPECT_TRUE(names.insert(c.name).second) << c.name;
}

TEST(Ipc, EveryCommandRefusesAWrongArgumentTypeBeforeItsBodyRuns) {
  Dispatcher dispatcher({}, appCommands());
  for (const auto& command : dispatcher.commands()) {
    // Arguments that are not an object at all.
    auto notObject = call(dispatcher, command.name, Json::array());
    EXPECT_FALSE(notObject.ok) << command.name;
    EXPECT_NE(notObject.value.get<std::string>().find(command.name), std::string::npos);
    // Each typed argument in turn with a wrong type, the others right.
    for (const auto& bad : command.params) {
      if (!fromObject(bad.kind)) continue;
      Json arguments = Json::object();
      for (const auto& p : command.params) {
        if (!fromObject(p.kind) && p.kind != Kind::json) continue;
        arguments[p.key] = p.key == bad.key ? wrongValue(p.kind) : rightValue(p.kind);
      }
      auto answer = call(dispatcher, command.name, arguments);
      ASSERT_FALSE(answer.ok) << command.name << " " << bad.key;
      auto text = answer.value.get<std::string>();
      EXPECT_NE(text.find("invalid args `" + bad.key + "` for command `" + command.name + "`"), std::string::npos) << text;
    }
  }
}

TEST(Ipc, ArgumentTyping) {
  Dispatcher dispatcher({}, appCommands());
  struct Case {
    std::string command;
    Json arguments;
    std::string error;  // empty: the arguments are taken and the body answers
  };
  std::vector<Case> cases = {
      {"status", Json::object(), "missing required key since"},
      {"status", {{"since", 1.5}}, "expected an unsigned integer, found number"},
      {"approve_pairing", {{"code", 123456}}, "expected a string, found number"},
      {"ghost_recording_finish", {{"generation", 4294967296ULL}}, "expected an unsigned 32-bit integer"},
      {"ghost_cast_open", {{"shortcut", "F9"}, {"show_outline", true}}, "missing required key showOutline"},
      // Optional arguments: missing and null both count as absent.
      {"catalog_list", Json::object(), ""},
      {"catalog_list", {{"local", nullptr}}, ""},
      {"desktop_settings", {{"operation", "get"}, {"args", Json::array({1, "two"})}}, ""},
      {"settings_set", {{"values", "not an object"}}, ""},
      {"approve_pairing", {{"code", "123456"}, {"extra", 1}}, ""},
      {"nonexistent", Json::object(), "command nonexistent not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(dispatcher, c.command, c.arguments);
    ASSERT_TRUE(answer.value.is_string()) << c.command;
    auto text = answer.value.get<std::string>();
    if (c.error.empty()) {
      EXPECT_EQ(text.find("invalid args"), std::string::npos) << c.command << ": " << text;
    } else {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.command << ": " << text;
    }
  }
}

TEST(Ipc, PairingCommandsWithoutTerminalSyncSayTheListenerIsDisabled) {
  Dispatcher dispatcher({}, appCommands());
  for (auto [command, arguments] : std::vector<std::pair<std::string, Json>>{
           {"approve_pairing", {{"code", "123456"}}}, {"reject_pairing", Json::object()}, {"unpair_headset", {{"id", "d1"}}}}) {
    auto answer = call(dispatcher, command, arguments);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "The terminal listener is disabled.") << command;
  }
  auto unknown = call(dispatcher, "open_integration_site", {{"provider", "Wispr-Flow"}});
  EXPECT_EQ(unknown.value, "Unknown integration");
}

}  // namespace
}  // namespace ombrel_desktop::ipc
