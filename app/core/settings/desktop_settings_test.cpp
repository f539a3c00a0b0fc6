// Desktop settings operations as a headset and the main window's page ask
// them: dispatch, argument checks and the answers built from the app's files.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/keys/consent_receipts.hpp"
#include "app/core/settings/desktop_settings.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::macos {
namespace {

using nlohmann::json;
using ombrel::testing::TempDir;
namespace fs = std::filesystem;

class DesktopSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  DesktopSettingsContext context;
  std::vector<std::string> opened;
  std::vector<json> forwarded;

  void SetUp() override {
    // The privacy check's answers depend on the machine; the operation's
    // shape is what matters here.
    context.permissions = [] { return json{{"accessibility", false}, {"screen_recording", true}}; };
    ::setenv("HOME", fs::path(dir.path()).c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    context.link_directory = fs::path(dir.path()) / "link";
    auto log = std::make_shared<service::Log>();
    context.services = {service::Service::create({"/bin/true", {}, {}, "ombrel-desktop-service", {}, false, false, false}, log),
                        service::Service::create({"/bin/true", {}, {}, "ombrel-streamer", {}, false, false, false}, log)};
    context.open_tool = [this](const std::string& page) -> std::optional<std::string> {
      opened.push_back(page);
      return std::nullopt;
    };
  }
  SettingsAnswer ask(const json& request, bool headset = true) {
    return run_desktop_settings(request, headset, context);
  }
};

TEST_F(DesktopSettingsTest, RequestsThatMatchNoOperationOrHaveBadArgumentsAreRefused) {
  struct Case {
    json request;
    bool headset;
    std::string error;
  } cases[] = {
      {json{{"operation", 5}}, true, "Unknown desktop settings operation."},
      {json{{"args", {}}}, false, "Unknown desktop settings operation."},
      {json{{"operation", "General"}}, true, "Unknown desktop settings operation."},
      {json::array({"general"}), true, "Unknown desktop settings operation."},
      {json{{"operation", "speech"}}, true, "Unknown desktop settings operation."},
      {json{{"operation", "speech_model"}, {"args", {{"id", "x"}}}}, true, "Unknown desktop settings operation."},
      {json{{"operation", "speech"}}, false, "The Ombrel service is unavailable."},
      {json{{"operation", "open_tools"}, {"args", {{"page", "settings"}}}}, false, "Unknown settings page."},
      {json{{"operation", "open_tools"}, {"args", {{"page", 1}}}}, true, "Unknown settings page."},
      {json{{"operation", "open_tools"}}, true, "Unknown settings page."},
      {json{{"operation", "screenshot_auto_copy"}, {"args", {{"enabled", "yes"}}}}, true, "Expected a screenshot setting."},
      {json{{"operation", "screenshot_auto_copy"}}, false, "Expected a screenshot setting."},
  };
  for (const auto& c : cases) {
    auto got = ask(c.request, c.headset);
    EXPECT_FALSE(got.ok()) << c.request.dump();
    EXPECT_EQ(got.error, c.error) << c.request.dump();
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(fs::exists(context.link_directory / "screenshots" / "auto-copy")) << "a refused setting changes nothing";
}

TEST_F(DesktopSettingsTest, AnswersComeFromTheAppsStateAndFiles) {
  auto general = ask({{"operation", "general"}});
  ASSERT_TRUE(general.ok()) << general.error;
  EXPECT_EQ(general.value->dump(),
            R"({"launch_agent":false,"name":"Ombrel Desktop","permissions":{"accessibility":false,"screen_recording":true},)"
            R"("services":[{"name":"ombrel-desktop-service","state":"starting"},{"name":"ombrel-streamer","state":"starting"}],"version":"0.1.32"})");

  EXPECT_EQ(ask({{"operation", "casting"}}).value->dump(), R"({"on":false,"type":"peer"})");
  context.cast_peer = [] { return json{{"type", "peer"}, {"on", true}, {"transport", "webrtc"}}; };
  EXPECT_EQ(ask({{"operation", "casting"}}).value->dump(), R"({"on":true,"transport":"webrtc","type":"peer"})");

  EXPECT_EQ(ask({{"operation", "integrations"}}).value->dump(),
            R"({"providers":{"claude":false,"gemini":false,"openai":false}})");
  ASSERT_FALSE(ai_sharing::set(context.link_directory, "gemini", true));
  EXPECT_EQ(ask({{"operation", "integrations"}}).value->dump(),
            R"({"providers":{"claude":false,"gemini":true,"openai":false}})");

  EXPECT_EQ(ask({{"operation", "screenshots"}}).value->dump(), R"({"auto_copy":true,"count":0})");
  fs::create_directories(context.link_directory / "screenshots");
  std::ofstream(context.link_directory / "screenshots" / "1765900000001-0123456789abcdef0123456789abcdef.png") << "x";
  EXPECT_EQ(ask({{"operation", "screenshot_auto_copy"}, {"args", {{"enabled", false}}}}).value->dump(),
            R"({"auto_copy":false,"count":1})");
  EXPECT_EQ(ask({{"operation", "screenshots"}}).value->dump(), R"({"auto_copy":false,"count":1})");

  context.extensions = [] {
    return SettingsAnswer{json::array({{{"id", "a"}, {"name", "A"}, {"enabled", true}, {"version", "1"}}, {{"id", "b"}}}), {}};
  };
  EXPECT_EQ(ask({{"operation", "extensions"}}).value->dump(),
            R"({"extensions":[{"enabled":true,"id":"a","name":"A"},{"enabled":null,"id":"b","name":null}]})");
  context.extensions = [] { return SettingsAnswer{std::nullopt, "The extensions folder is unreadable."}; };
  EXPECT_EQ(ask({{"operation", "extensions"}}).error, "The extensions folder is unreadable.");

  auto shown = ask({{"operation", "open_tools"}, {"args", {{"page", "viewer"}}}});
  ASSERT_TRUE(shown.ok()) << shown.error;
  EXPECT_EQ(*shown.value, nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{"viewer"});

  // The page's speech requests go to the service whole.
  context.service_request = [this](const json& request) {
    forwarded.push_back(request);
    return SettingsAnswer{json{{"ready", true}}, {}};
  };
  const json speech = {{"operation", "speech_model"}, {"args", {{"download", "small"}}}};
  EXPECT_EQ(ask(speech, false).value->dump(), R"({"ready":true})");
  EXPECT_EQ(forwarded, std::vector<json>{speech});
  EXPECT_EQ(ask(speech, true).error, "Unknown desktop settings operation.");
  EXPECT_EQ(forwarded.size(), 1u);
}

}  // namespace
}  // namespace ombrel_desktop::macos
