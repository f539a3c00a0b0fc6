// Link pairing against the real service program, supervised as the app runs
// it, with the headset simulator pairing over the link relay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/pairing/link_pairing.hpp"
#include "app/core/supervisor/service.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel_desktop::link_pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;

class LinkPairingServiceTest : public ::testing::Test {
 protected:
  testing::PrivateRunFolder run;
  fs::path home = run.path() / "home";
  fs::path link = home / "link";
  uint16_t main_port = ombrel::testing::freePort();
  uint16_t link_port = ombrel::testing::freePort();
  std::shared_ptr<service::Log> log = std::make_shared<service::Log>();
  std::shared_ptr<service::Service> supervised;
  LinkConfiguration configuration;

  std::vector<std::string> args() const {
    return {"--port", std::to_string(main_port), "--link-port", std::to_string(link_port), "--no-terminals",
            "--link-directory", link.string()};
  }

  void SetUp() override {
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    const std::string program = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
    std::vector<std::string> info = {program};
    for (auto& a : args()) info.push_back(a);
    info.insert(info.end(), {"--link-info", "--link-host", "127.0.0.1"});
    ChildProcess describe({info, {}, false, {}});
    ASSERT_EQ(describe.waitExit(20s), 0) << describe.stderrText();
    auto out = describe.stdoutText();
    configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));

    service::ServiceConfig config;
    config.program = program;
    config.args = args();
    config.name = "ombrel-desktop-service";
    config.attached = true;
    supervised = service::Service::create(config, log);
    ASSERT_TRUE(supervised->start({[](int) {}, "/nonexistent/ombrel-desktop"}, [](const std::string&, service::State) {}));
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& line : log->since(0))
            if (line.text.find("secure connection relay listening on") != std::string::npos) return true;
          return false;
        },
        20s));
  }
  void TearDown() override {
    if (supervised) service::shutdown_all({supervised}, true);
  }
};

TEST_F(LinkPairingServiceTest, TheHeadsetPairsWithTheShownCodeAndOnlyTheServiceSaysSo) {
  Pairing pairing(link, log);
  auto [opened, error] = pairing.start();
  ASSERT_TRUE(opened) << error;
  const std::string code = (*opened)["code"];
  struct stat info {};
  ASSERT_EQ(::stat((link / "link-pairing.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A wrong code is counted by the service in the window file.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto refused = HeadsetLink(link_port, configuration.fingerprint).pair(wrong, "Quest 3");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->magic, "OMPE");
  View view = pairing.status();
  EXPECT_EQ(view["state"], "open");
  EXPECT_EQ(view["wrong_codes"], 1);

  auto reply = HeadsetLink(link_port, configuration.fingerprint).pair(code, "Quest 3");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->magic, "OMPK");
  ASSERT_TRUE(eventually([&] { return (view = pairing.status())["state"] != "open"; }, 10s));
  EXPECT_EQ(view, (View{{"state", "paired"}, {"headset", "Quest 3"}}));
  EXPECT_EQ(pairing.status(), (View{{"state", "idle"}}));

  // A window whose file is deleted without a pairing is not "paired".
  ASSERT_TRUE(pairing.start().first);
  fs::remove(link / "link-pairing.json");
  ASSERT_TRUE(eventually([&] { return (view = pairing.status())["state"] != "open"; }, 10s));
  EXPECT_EQ(view, (View{{"state", "expired"}}));
}

TEST_F(LinkPairingServiceTest, FiveWrongCodesLockTheWindow) {
  Pairing pairing(link, log);
  auto [opened, error] = pairing.start();
  ASSERT_TRUE(opened) << error;
  const std::string code = (*opened)["code"];
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int attempt = 0; attempt < 5; ++attempt) ASSERT_TRUE(HeadsetLink(link_port, configuration.fingerprint).pair(wrong));
  View view;
  ASSERT_TRUE(eventually([&] { return (view = pairing.status())["state"] != "open"; }, 10s));
  EXPECT_EQ(view, (View{{"state", "locked"}}));
  auto late = HeadsetLink(link_port, configuration.fingerprint).pair(code);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->magic, "OMPE") << "the right code no longer opens a closed window";
}

}  // namespace
}  // namespace ombrel_desktop::link_pairing
