// The commands of link and terminal pairing, keys and consents, screenshots
// and desktop settings, called as the pages call them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <future>

#include "app/core/ipc/ipc.hpp"
#include "app/core/ipc/ipc_http.hpp"
#include "tests/support/http_client.hpp"
#include "common/private_file.hpp"
#include "service/assistant/screenshots.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::ipc {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::TempDir;

class PairingCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = fs::path(dir.path());
  macos::Helpers helpers;
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);  // no session bus in it
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(home / "extensions");
    ::setenv("OMBREL_EXTENSIONS_DIRECTORY", (home / "extensions").c_str(), 1);
    helpers.log = std::make_shared<service::Log>();
    helpers.link_directory = home / "link";
    helpers.link_pairing = std::make_shared<link_pairing::Pairing>(helpers.link_directory, helpers.log);
    service::ServiceConfig config;
    config.program = "/bin/true";
    config.name = "ombrel-desktop-service";
    helpers.services.push_back(service::Service::create(config, helpers.log));
    dispatcher = std::make_unique<Dispatcher>(helpers, appCommands());
  }

  Answer call(const std::string& command, Json arguments = Json::object()) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    dispatcher->dispatch({command, std::move(arguments), "main", {}, {}},
                         [&answer](Answer a) { answer.set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Answer::failure("no answer");
    return future.get();
  }
};

TEST_F(PairingCommandsTest, LinkPairingWindowThroughTheCommands) {
  const auto unixNow = [] { return uint64_t(std::time(nullptr)); };
  const uint64_t before = unixNow();
  auto opened = call("start_link_pairing");
  const uint64_t after = unixNow();
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["state"], "open");
  const fs::path file = helpers.link_directory / "link-pairing.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The window lasts five minutes from its start; what remains is counted
  // from the expiry the window file holds.
  std::string text;
  ASSERT_FALSE(ombrel::readFile(file, text));
  const uint64_t expires = Json::parse(text)["expires"];
  EXPECT_GE(expires, before + 300);
  EXPECT_LE(expires, after + 300);
  const uint64_t remaining = opened.value["remaining_secs"];
  EXPECT_GE(remaining, expires - after);
  EXPECT_LE(remaining, expires - before);

  EXPECT_EQ(call("link_pairing_status").value["code"], opened.value["code"]);
  auto approve = call("approve_link_pairing", {{"verification", "123456"}});
  EXPECT_FALSE(approve.ok);
  EXPECT_EQ(approve.value, "The headset is no longer waiting.");
  EXPECT_TRUE(call("cancel_link_pairing").ok);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("link_pairing_status").value.dump(), R"({"state":"idle"})");

  macos::Helpers bare;
  Dispatcher other(bare, appCommands());
  std::promise<Answer> answer;
  other.dispatch({"start_link_pairing", Json::object(), "main", {}, {}}, [&](Answer a) { answer.set_value(a); });
  EXPECT_EQ(answer.get_future().get().value, "Headset link pairing isn't available in this mode.");
}

TEST_F(PairingCommandsTest, KeysAndConsentsThroughTheCommands) {
  auto stored = call("set_api_key", {{"provider", "elevenlabs"}, {"key", " el-secret-key "}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(stored.value, nullptr);
  std::string content;
  ASSERT_FALSE(ombrel::readFile(home / ".config/ombrel/elevenlabs-api-key", content));
  EXPECT_EQ(content, "el-secret-key");
  auto refused = call("set_api_key", {{"provider", "elevenlabs"}, {"key", "el secret"}});
  EXPECT_EQ(refused.value, "The key must be one word with no spaces.");
  EXPECT_EQ(refused.value.dump().find("secret"), std::string::npos) << "the key is not repeated";
  EXPECT_EQ(call("set_api_key", {{"provider", "x"}, {"key", "k"}}).value, "Unknown AI provider x.");
  EXPECT_TRUE(call("delete_api_key", {{"provider", "elevenlabs"}}).ok);
  EXPECT_FALSE(fs::exists(home / ".config/ombrel/elevenlabs-api-key"));

  EXPECT_TRUE(call("set_ai_sharing", {{"provider", "openai"}, {"allow", true}}).ok);
  EXPECT_TRUE(fs::exists(helpers.link_directory / "ai-sharing-v1-openai"));
  EXPECT_EQ(call("set_ai_sharing", {{"provider", "elevenlabs"}, {"allow", true}}).value, "Unknown AI provider");
  EXPECT_EQ(call("desktop_settings", {{"operation", "integrations"}, {"args", nullptr}}).value.dump(),
            R"({"providers":{"claude":false,"gemini":false,"openai":true}})");

  auto wispr = call("set_wispr_consent", {{"allow", true}});
  EXPECT_EQ(wispr.value, "Install and enable the Wispr Flow extension first.");
  EXPECT_FALSE(fs::exists(helpers.link_directory / "speech-sharing-v1-wispr-flow"));
  EXPECT_TRUE(call("set_wispr_consent", {{"allow", false}}).ok);
  EXPECT_EQ(call("desktop_settings", {{"operation", "extensions"}, {"args", nullptr}}).value.dump(),
            R"({"extensions":[]})");

  // Without the service program the keys have no reader.
  macos::Helpers bare;
  Dispatcher other(bare, appCommands());
  std::promise<Answer> answer;
  other.dispatch({"set_api_key", {{"provider", "openai"}, {"key", "k"}}, "main", {}, {}},
                 [&](Answer a) { answer.set_value(a); });
  EXPECT_EQ(answer.get_future().get().value, "ombrel-desktop-service isn't bundled");
}

TEST_F(PairingCommandsTest, ScreenshotsThroughTheCommands) {
  const fs::path folder = helpers.link_directory / "screenshots";
  const std::string id = "1765900000001-0123456789abcdef0123456789abcdef";
  ombrel::service::Bitmap bitmap{720, 360, 3, std::vector<uint8_t>(720 * 360 * 3, 200)};
  const std::string png = *ombrel::service::encodePng(bitmap);
  fs::create_directories(folder);
  std::ofstream(folder / (id + ".png"), std::ios::binary) << png;

  EXPECT_EQ(call("screenshot_list").value.dump(),
            R"({"auto_copy":true,"images":[{"id":")" + id + R"(","received_at":1765900000001}]})");
  auto preview = call("screenshot_preview", {{"id", id}});
  ASSERT_TRUE(preview.bytes);
  EXPECT_EQ(*preview.bytes, png);
  auto thumbnail = call("screenshot_thumbnail", {{"id", id}});
  ASSERT_TRUE(thumbnail.bytes) << thumbnail.value.dump();
  EXPECT_EQ(thumbnail.bytes->substr(0, 3), "\xff\xd8\xff");
  // Over the loopback back-end the bytes travel as they are.
  HttpBackEnd backEnd(*dispatcher, 0);
  auto served = testing::request(backEnd.port(), boost::beast::http::verb::post,
                                 "/ipc/screenshot_preview?token=" + backEnd.token(), Json{{"id", id}}.dump());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.type, "application/octet-stream");
  EXPECT_EQ(served.bytes, png);

  for (const char* command : {"screenshot_preview", "screenshot_thumbnail", "screenshot_copy"})
    EXPECT_EQ(call(command, {{"id", "../" + id}}).value, "Invalid screenshot ID") << command;

  EXPECT_TRUE(call("screenshot_auto_copy", {{"enabled", false}}).ok);
  EXPECT_EQ(call("desktop_settings", {{"operation", "screenshots"}, {"args", nullptr}}).value.dump(),
            R"({"auto_copy":false,"count":1})");
  EXPECT_EQ(call("desktop_settings", {{"operation", "speech"}, {"args", nullptr}}).value,
            "The Ombrel service is unavailable.");
}

TEST_F(PairingCommandsTest, TerminalPairingInputIsCheckedFirst) {
  EXPECT_EQ(call("approve_pairing", {{"code", "12 34"}}).value, "Enter the six-digit code shown on the headset.");
  EXPECT_EQ(call("unpair_headset", {{"id", "a/b"}}).value, "Unknown headset.");
  EXPECT_EQ(call("approve_pairing", {{"code", "123 456"}}).value, "The terminal listener is disabled.");
  EXPECT_EQ(call("reject_pairing").value, "The terminal listener is disabled.");
}

}  // namespace
}  // namespace ombrel_desktop::ipc
