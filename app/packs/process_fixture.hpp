#pragma once
// The running app with its real service, a simulated headset on the service's
// TLS link relay, a loopback HTTPS catalog host with a test CA and the test
// pack builder: what the end-to-end pack tests share.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

#include "app/core/ipc/ipc_http_test_client.hpp"
#include "app/packs/digest.hpp"
#include "tests/fake-catalog/fake_catalog.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/desktop_app_address.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel_desktop::packs {
namespace testing {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::FakeCatalog;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;
using ombrel::testing::TempDir;
using Json = nlohmann::json;

inline const std::string kApp = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";
inline const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
inline const std::string kBuilder = std::string(OMBREL_SOURCE_DIR) + "/tests/fake-pack-builder/fake-pack-builder.sh";

enum : uint8_t {
  kHello = 1, kSettingsState = 13, kPackBegin = 18, kPackChunk = 19, kPackEnd = 20, kPackResult = 21, kPackRemove = 22
};


inline std::string form(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class PacksWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    runDir_ = fs::path(home_.path()) / "run";
    fs::create_directories(runDir_);
    ::chmod(runDir_.c_str(), 0700);
    catalog_ = std::make_unique<FakeCatalog>(fs::path(home_.path()));
    link_ = home_.path() + "/link";
    auto info = ChildProcess({.arguments = {kService, "--link-info", "--link-host", "127.0.0.1", "--link-directory", link_},
                              .environment = environment(),
                              .pipeStdin = false,
                              .inChild = {}});
    ASSERT_EQ(0, info.waitExit()) << info.stderrText();
    auto out = info.stdoutText();
    configuration_ = LinkConfiguration::parse(out.substr(0, out.find('\n')));

    app_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = appArguments(),
        .environment = environment(),
        .pipeStdin = true,
        .inChild = {}});
    auto relay = app_->waitForStderr("secure connection relay listening on ", 20s);
    ASSERT_TRUE(relay) << app_->stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
    linkPort_ = static_cast<uint16_t>(std::stoi(m[1]));
    auto address = ombrel::testing::waitForDesktopAppAddress(runDir_, 10s);
    ASSERT_TRUE(address);
    httpPort_ = address->port;
    token_ = address->token;
    // The service's main port answers once the app's connection is linked.
    Json settings;
    ASSERT_TRUE(eventually([&] { return (settings = call("settings", {{"since", 0}}))["linked"] == true; }, 15s))
        << settings;
  }

  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      app_->waitExit(15s);
    }
  }

  std::vector<std::string> appArguments() const {
    return {kApp, "--port", std::to_string(mainPort_), "--link-port", "0", "--tmux-sync-port", "0", "--no-terminals",
            "--display-port", std::to_string(displayPort_), "--link-directory", link_};
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {{"HOME", home_.path()},
            {"XDG_RUNTIME_DIR", runDir_.string()},
            {"XDG_DATA_HOME", home_.path() + "/data"},
            {"OMBREL_TMUX_STATE", home_.path() + "/tmux-state"},
            {"OMBREL_SETTINGS_FILE", home_.path() + "/settings/quest-settings.json"},
            {"OMBREL_LINK_CERT_HOST", "testmac.local"},
            {"OMBREL_EXTENSIONS_DIRECTORY", home_.path() + "/extensions"},
            {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
            {"OMBREL_DESKTOP_HTTP_PORT", "0"},
            {"OMBREL_PACK_BIN", kBuilder},
            {"OMBREL_CATALOG_BASE_URL", catalog_->origin() + "/catalog/"},
            {"CURL_CA_BUNDLE", catalog_->caFile().string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.path() + "/no-bus"}};
    for (const auto& [key, value] : extraEnvironment_) env[key] = value;
    return env;
  }

  Json call(const std::string& command, const Json& arguments = Json::object()) {
    auto response =
        ipc::testing::request(httpPort_, http::verb::post, "/ipc/" + command + "?token=" + token_, arguments.dump());
    if (response.status != 200) return Json{{"failed", Json::parse(response.bytes, nullptr, false)}};
    return Json::parse(response.bytes);
  }

  Json job(uint64_t id) {
    Json view = call("packs");
    for (const auto& j : view["jobs"])
      if (j["id"] == id) return j;
    return nullptr;
  }

  struct Headset {
    explicit Headset(PacksWithService& t, const std::string& settings = R"({"device":"Quest 3","values":{}})")
        : link(t.linkPort_, t.configuration_.fingerprint), main(link, 1) {
      EXPECT_TRUE(link.authenticate(t.configuration_.token));
      EXPECT_TRUE(main.open());
      send(kHello, 0, R"({"desktop_settings":true})");
      send(kSettingsState, 0, settings);
    }
    void send(uint8_t kind, uint32_t id, std::string_view body) { main.send(kind, id, ++sequence, body); }
    // One whole pack as the service delivers it: its begin body and bytes.
    std::optional<std::pair<ombrel::testing::ServiceFrame, std::string>> receivePack() {
      auto begin = main.waitFor(kPackBegin, 20s);
      if (!begin) return std::nullopt;
      std::string bytes;
      for (;;) {
        auto frame = main.read(20s);
        if (!frame) return std::nullopt;
        if (frame->kind == kPackEnd) break;
        if (frame->kind == kPackChunk) bytes += frame->text();
      }
      return std::make_pair(*begin, bytes);
    }
    HeadsetLink link;
    ServiceChannel main;
    uint32_t sequence = 0;
  };

  TempDir home_;
  // Set by a derived fixture's constructor: more for the app's environment.
  std::map<std::string, std::string> extraEnvironment_;
  fs::path runDir_;
  std::string link_;
  std::unique_ptr<FakeCatalog> catalog_;
  LinkConfiguration configuration_;
  uint16_t mainPort_ = ombrel::testing::freePort();
  uint16_t displayPort_ = ombrel::testing::freePort();
  uint16_t linkPort_ = 0, httpPort_ = 0;
  std::string token_;
  std::unique_ptr<ChildProcess> app_;
};

}  // namespace testing
}  // namespace ombrel_desktop::packs
