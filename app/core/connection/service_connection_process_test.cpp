// The running app's service connection against the real service, with a
// simulated headset on the service's TLS link relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/support/http_client.hpp"
#include "app/extensions/package_archive.hpp"
#include "tests/support/extension_packages.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/desktop_app_with_service.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/connection_holders.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel_desktop {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;
using ombrel::testing::TempDir;
using Json = nlohmann::json;


// Frame kinds the simulated headset uses.
enum : uint8_t { kHello = 1, kSettingsState = 13, kSettingsSet = 14, kDesktopRequest = 35, kDesktopReply = 36 };

// Each test gets its own app and service: SetUp starts the pair and TearDown stops it. A Headset
// made in a test body is destroyed before TearDown runs, so its link closes while the service is
// still there.
class AppWithService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ("", desktop_.start()); }
  void TearDown() override { desktop_.stop(); }

  // Posts the arguments to the app's IPC endpoint with the token in the query, the way a page's
  // command arrives. Callers compare the parsed body and print the raw bytes when a check fails.
  ipc::testing::Response call(const std::string& command, const Json& arguments) {
    return ipc::testing::request(desktop_.address.port, http::verb::post, "/ipc/" + command + "?token=" + desktop_.address.token, arguments.dump());
  }

  // A paired headset with its main-port channel open and its hello said.
  struct Headset {
    // The channel is built on the link, so link has to stay declared before main: members are
    // initialised in declaration order and destroyed in reverse. The link port is read here, once,
    // so a test that changes linkPort must do it before making a Headset.
    explicit Headset(AppWithService& t) : link(t.desktop_.linkPort, t.desktop_.configuration.fingerprint), main(link, 1) {
      // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
      // can't be used in a constructor. A failed step is reported and the constructor carries on.
      EXPECT_TRUE(link.authenticate(t.desktop_.configuration.token));
      EXPECT_TRUE(main.open());
      send(kHello, 0, R"({"desktop_settings":true})");
    }
    // Counts up before sending, so the hello carries sequence 1 and the next frame 2.
    void send(uint8_t kind, uint32_t id, std::string_view body) { main.send(kind, id, ++sequence, body); }
    HeadsetLink link;
    ServiceChannel main;
    uint32_t sequence = 0;
  };

  ombrel::testing::DesktopAppWithService desktop_;
};

TEST_F(AppWithService, SettingsEditsAndDesktopRequestsTravelBetweenThePagesAndTheHeadset) {
  Json view;
  // The lambda writes each polled answer into view, so the checks below and the failure message
  // see the last one. The settings are an object only once a snapshot has arrived; being linked
  // alone leaves them null.
  ASSERT_TRUE(eventually([&] {
    view = call("settings", {{"since", 0}}).body;
    return view.is_object() && view["linked"] == true && view["settings"].is_object();
  }, 15s)) << view << desktop_.app->stderrText();
  EXPECT_EQ(view["settings"]["connected"], false);
  auto speech = call("speech_status", {{"since", 0}}).body;
  EXPECT_EQ(speech["linked"], true);
  EXPECT_TRUE(speech["status"].is_object()) << speech;

  Headset headset(*this);
  // The headset's body holds no "connected" field. The view still turns to true afterwards, so
  // that flag is added on the way and doesn't come from the headset.
  headset.send(kSettingsState, 0, R"({"device":"Quest 3","values":{"terminal_theme":"mac"}})");
  ASSERT_TRUE(eventually([&] {
    view = call("settings", {{"since", 0}}).body;
    return view["settings"]["connected"] == true;
  }));
  EXPECT_EQ(view["settings"]["device"], "Quest 3");

  auto set = call("settings_set", {{"values", {{"terminal_theme", "nord"}}}});
  EXPECT_EQ(set.status, 200) << set.bytes;
  // Comparing the whole text shows that the edit arrives with nothing added to it or taken away.
  auto edit = headset.main.waitFor(kSettingsSet, 5s);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->text(), R"({"values":{"terminal_theme":"nord"}})");
  // The inner {1, 2} becomes a JSON array, as its elements aren't key and value pairs, so this is
  // the refusal of values that aren't an object.
  auto refused = call("settings_set", {{"values", {1, 2}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "settings values must be an object");

  // A headset's desktop settings requests are answered by the app.
  struct Case {
    std::string request;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"operation":"general"})",
       [](const Json& reply) {
         EXPECT_EQ(reply["value"]["version"], "0.1.32");
         EXPECT_EQ(reply["value"]["services"][0]["name"], "ombrel-desktop-service");
         // Pins the number of fields in a service entry: a third field added to it fails here and
         // needs this line changed with it.
         EXPECT_EQ(reply["value"]["services"][0].size(), 2u);
       }},
      {R"({"operation":"open_tools","args":{"page":"settings"}})",
       [](const Json& reply) { EXPECT_EQ(reply, Json({{"error", "Unknown settings page."}})); }},
      {R"({"operation":"extensions"})",
       [](const Json& reply) { EXPECT_EQ(reply, Json({{"value", {{"extensions", Json::array()}}}})); }},
      {R"({"operation":"packs"})", [](const Json& reply) { EXPECT_EQ(reply.dump(), R"({"value":{"connected":true}})"); }},
      {R"({"operation":"integrations"})",
       [](const Json& reply) {
         // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be
         // compared whole, whatever order the app filled the object in.
         EXPECT_EQ(reply.dump(), R"({"value":{"providers":{"claude":false,"gemini":false,"openai":false}}})");
       }},
      {R"({"operation":"screenshot_auto_copy","args":{"enabled":"yes"}})",
       [](const Json& reply) { EXPECT_EQ(reply.dump(), R"({"error":"Expected a screenshot setting."})"); }},
      // Answered by the service itself, never forwarded.
      {R"({"operation":"speech"})", [](const Json& reply) { EXPECT_TRUE(reply["value"]["models"].is_array()); }},
      {R"({"operation":5})",
       [](const Json& reply) { EXPECT_EQ(reply.dump(), R"({"error":"Unknown desktop settings operation."})"); }},
  };
  // Counted up before use, so the first request has id 41. Every request gets an id of its own,
  // and a reply carrying another request's id fails the comparison below.
  uint32_t id = 40;
  for (const auto& c : cases) {
    headset.send(kDesktopRequest, ++id, c.request);
    auto reply = headset.main.waitFor(kDesktopReply, 5s);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->id, id);
    c.check(Json::parse(reply->text()));
  }

  // An extension's command reaches the service on the app's main port.
  EXPECT_EQ(call("extension_create_example", Json::object()).status, 200);
  // Runs the example extension created just above. Both steps have to stay after the loop, whose
  // "extensions" case expects an empty list.
  auto run = call("extension_run", {{"extension", "quest-appearance"}, {"command", "theme"}});
  ASSERT_EQ(run.status, 200) << run.bytes;
  EXPECT_EQ(run.body["ok"], true) << run.bytes;
  edit = headset.main.waitFor(kSettingsSet, 5s);
  ASSERT_TRUE(edit);
  // The same body shape as the page's edit above, so the headset can't tell an extension's edit
  // from a person's.
  EXPECT_EQ(edit->text(), R"({"values":{"terminal_theme":"tokyo-night"}})");

  // The page's speech operations go to the service, which answers them.
  auto status = call("desktop_settings", {{"operation", "speech"}, {"args", nullptr}});
  EXPECT_EQ(status.status, 200) << status.bytes;
  EXPECT_TRUE(status.body.is_object()) << status.bytes;
  // The error text of the refused operation comes back to the page as a plain string body with
  // status 400, not wrapped in an object.
  auto models = call("desktop_settings", {{"operation", "speech_model"}, {"args", {{"action", "dance"}}}});
  EXPECT_EQ(models.status, 400);
  EXPECT_EQ(models.body, "Unknown model action.");

  // Changing the dictation consent or an extension makes the service publish
  // its speech status again.
  struct Change {
    std::string command;
    Json arguments;
  };
  // The package's source and the archive both lie under the test's home directory, so they belong
  // to this run alone.
  const fs::path source = fs::path(desktop_.home.path()) / "package";
  extensions::testing::write_file(source / "package.json", extensions::testing::manifest("acme", "dictation", "1.0.0", "main.js", {"main.js"}));
  extensions::testing::write_file(source / "main.js", "module.exports = {};\n");
  const fs::path package = fs::path(desktop_.home.path()) / "acme.dictation.ombrelx";
  ASSERT_TRUE(extensions::package::write_package(source, package));
  // Reads the written archive back for its hash, which the install command below takes along with
  // the path.
  auto review = extensions::package::read_package(package);
  ASSERT_TRUE(review) << review.error();
  // The order matters: the extension has to be installed before it can be disabled. Each change is
  // checked against a revision of its own.
  for (const auto& change : {Change{"set_wispr_consent", {{"allow", false}}},
                             Change{"extension_install", {{"path", package.string()}, {"sha256", review->sha256}}},
                             Change{"extension_set_enabled", {{"id", "acme.dictation"}, {"enabled", false}}}}) {
    // Read before the change, so that a publication arriving while the command still runs counts
    // too. The wait asks for a greater revision rather than the next one, as one change may
    // publish more than once.
    uint64_t revision = call("speech_status", {{"since", 0}}).body["revision"];
    auto changed = call(change.command, change.arguments);
    EXPECT_EQ(changed.status, 200) << changed.bytes;
    EXPECT_TRUE(eventually([&] { return call("speech_status", {{"since", 0}}).body["revision"] > revision; }))
        << change.command;
  }
}

TEST_F(AppWithService, KillingTheServiceUnlinksAndTheConnectionComesBack) {
  ASSERT_TRUE(eventually([&] { return call("settings", {{"since", 0}}).body["linked"] == true; }, 15s));
  Headset headset(*this);
  headset.send(kSettingsState, 0, R"({"device":"Quest 3","values":{}})");
  ASSERT_TRUE(eventually([&] { return call("settings", {{"since", 0}}).body["settings"]["connected"] == true; }));
  // Taken once the headset shows as connected, so that the only snapshot expected after it is the
  // one made by losing the service.
  uint64_t revision = call("settings", {{"since", 0}}).body["revision"];

  auto started = desktop_.app->waitForStderr("started ombrel-desktop-service");
  ASSERT_TRUE(started);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*started, m, std::regex(R"(\(pid (\d+)\))")));
  // SIGKILL can't be caught, so the service gets no chance to say goodbye and the app has to
  // notice the loss by itself. The pid comes from the app's own log line, such as "(pid 4242)".
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(m[1])), SIGKILL), 0);

  Json view;
  ASSERT_TRUE(eventually([&] {
    view = call("settings", {{"since", 0}}).body;
    return view["linked"] == false;
  }));
  // Losing the service counts as one new snapshot: the old settings stay, with "connected" turned
  // to false. A page that already has the earlier revision therefore still gets the change, and
  // the device name survives.
  EXPECT_EQ(view["revision"], revision + 1);
  EXPECT_EQ(view["settings"]["connected"], false);
  EXPECT_EQ(view["settings"]["device"], "Quest 3");
  auto unreachable = call("settings_action", {{"action", "recenter"}});
  EXPECT_EQ(unreachable.body, "The ombrel service isn't reachable right now.");

  // The supervisor starts the service again; the connection follows.
  EXPECT_TRUE(eventually([&] { return call("settings", {{"since", 0}}).body["linked"] == true; }, 20s))
      << desktop_.app->stderrText();
  // Status 200 means that the command was accepted for sending again; whether a headset acts on it
  // isn't looked at.
  EXPECT_EQ(call("settings_action", {{"action", "recenter"}}).status, 200);
}

// The app's connection comes back, and a headset is served, while 200 other
// local clients keep taking every place the main port has for local programs.
TEST_F(AppWithService, TheConnectionComesBackWhileTwoHundredLocalClientsHoldTheMainPort) {
  ASSERT_TRUE(eventually([&] { return call("settings", {{"since", 0}}).body["linked"] == true; }, 15s));
  // Made before the service is killed, so the 200 clients are already trying for places when the
  // new instance opens its port.
  ombrel::testing::ConnectionHolders holders(desktop_.mainPort, 200);
  auto started = desktop_.app->waitForStderr("started ombrel-desktop-service");
  ASSERT_TRUE(started);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*started, m, std::regex(R"(\(pid (\d+)\))")));
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(m[1])), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return call("settings", {{"since", 0}}).body["linked"] == false; }));
  // The holders are at the new service's door before the app (which retries
  // every half second and more) is: they fill the local places and are
  // turned away, and the app is let in all the same.
  EXPECT_TRUE(desktop_.app->waitForStderr("main port: 32 local programs are connected", 30s))
      << "the holders never filled the local places\n" << desktop_.app->stderrText();
  // Waited for only after the log has shown the local places full; a link that came back earlier
  // would prove nothing about the crowded port.
  EXPECT_TRUE(eventually([&] { return call("settings", {{"since", 0}}).body["linked"] == true; }, 30s))
      << desktop_.app->stderrText();
  EXPECT_EQ(call("settings_action", {{"action", "recenter"}}).status, 200);
  // The new service's relay has a port of its own.
  const std::string log = desktop_.app->stderrText();
  const std::regex relay(R"(secure connection relay listening on (\d+))");
  std::string port;
  // The log holds a relay line from the first service and one from its successor. Each match
  // overwrites the one before, so the loop ends with the newest port.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), relay); it != std::sregex_iterator(); ++it) port = (*it)[1];
  ASSERT_FALSE(port.empty()) << log;
  // Has to come before the Headset below, whose constructor reads the port.
  desktop_.linkPort = static_cast<uint16_t>(std::stoi(port));
  Headset headset(*this);
  EXPECT_TRUE(headset.main.waitFor(2, 10s)) << "the headset's welcome\n" << desktop_.app->stderrText();
}

}  // namespace
}  // namespace ombrel_desktop
