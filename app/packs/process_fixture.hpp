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

#include "tests/support/http_client.hpp"
#include "app/packs/digest.hpp"
#include "tests/fake-catalog/fake_catalog.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/desktop_app_with_service.hpp"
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
    catalog_ = std::make_unique<FakeCatalog>(fs::path(desktop_.home.path()));
    // A derived fixture's own values stay.
    desktop_.extraEnvironment.insert({{"OMBREL_PACK_BIN", kBuilder},
                                      {"OMBREL_CATALOG_BASE_URL", catalog_->origin() + "/catalog/"},
                                      {"CURL_CA_BUNDLE", catalog_->caFile().string()}});
    ASSERT_EQ("", desktop_.start());
    // The service's main port answers once the app's connection is linked.
    Json settings;
    ASSERT_TRUE(eventually([&] { return (settings = call("settings", {{"since", 0}}))["linked"] == true; }, 15s))
        << settings;
  }
  // The app ends before the catalog host it may still be reading from.
  void TearDown() override { desktop_.stop(); }

  Json call(const std::string& command, const Json& arguments = Json::object()) {
    auto response =
        ipc::testing::request(desktop_.address.port, http::verb::post, "/ipc/" + command + "?token=" + desktop_.address.token, arguments.dump());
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
        : link(t.desktop_.linkPort, t.desktop_.configuration.fingerprint), main(link, 1) {
      EXPECT_TRUE(link.authenticate(t.desktop_.configuration.token));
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

  ombrel::testing::DesktopAppWithService desktop_;
  std::unique_ptr<FakeCatalog> catalog_;
};

}  // namespace testing
}  // namespace ombrel_desktop::packs
