// The link pairing window: its file, the status the app derives from the
// file and the service's log, and approval of internet requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

#include "app/core/pairing/link_pairing.hpp"
#include "common/private_file.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::link_pairing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::testing::TempDir;

json file_json(const fs::path& path) {
  std::string text;
  if (ombrel::readFile(path, text)) return nullptr;
  return json::parse(text, nullptr, false);
}

class LinkPairingTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path link = fs::path(dir.path()) / "link";
  std::shared_ptr<service::Log> log = std::make_shared<service::Log>();
  std::atomic<int64_t> now{1'800'000'000};
  std::deque<uint32_t> draws;
  std::unique_ptr<Pairing> pairing;

  void SetUp() override {
    Pairing::Clock clock = Pairing::system_clock();
    clock.unix_seconds = [this] { return now.load(); };
    clock.random = [this, real = clock.random](std::string& error) -> std::optional<uint32_t> {
      if (draws.empty()) return real(error);
      uint32_t value = draws.front();
      draws.pop_front();
      return value;
    };
    pairing = std::make_unique<Pairing>(link, log, clock);
  }

  std::string open() {
    auto [view, error] = pairing->start();
    EXPECT_TRUE(view) << error;
    return view ? (*view)["code"].get<std::string>() : "";
  }
  void service_rewrites(const json& window) { ASSERT_FALSE(write_private(link, "link-pairing.json", window)); }
};

TEST(LinkPairingCodeTest, BiasedDrawsAreDiscardedAndCodesKeepSixDigits) {
  struct Case {
    uint32_t random;
    std::optional<std::string> code;
  } cases[] = {
      {42, "000042"},          {999'999, "999999"},        {1'000'000, "000000"},
      {4'293'999'999, "999999"}, {4'294'000'000, std::nullopt}, {4'294'967'295, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_from(c.random), c.code) << c.random;
}

TEST(LinkPairingFileTest, WindowFileIsReadLeniently) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<Window> window;
  } cases[] = {
      {R"({"attempts":2,"code":"123456","expires":100})", Window{"123456", 100, 2}},
      {R"({"code":"123456","expires":100.9})", Window{"123456", 100, 0}},
      {R"({"code":"123456","expires":-7,"attempts":-1})", Window{"123456", 0, 0}},
      {R"({"code":"123456","expires":5,"attempts":"3"})", Window{"123456", 5, 0}},
      {R"({"code":123456,"expires":100})", std::nullopt},
      {R"({"code":"123456","expires":"100"})", std::nullopt},
      {R"({"code":"123456"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"code":"1234)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(fs::path(dir.path()) / "link-pairing.json", std::ios::trunc) << c.text;
    auto got = read(fs::path(dir.path()));
    ASSERT_EQ(got.has_value(), c.window.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->code, c.window->code) << c.text;
      EXPECT_EQ(got->expires, c.window->expires) << c.text;
      EXPECT_EQ(got->attempts, c.window->attempts) << c.text;
    }
  }
}

TEST_F(LinkPairingTest, StartWritesAnOwnerOnlyWindowAndStatusFollowsTheServicesCount) {
  draws = {4'294'967'295u, 42};  // the first draw would bias the digits
  EXPECT_EQ(pairing->status(), (View{{"state", "idle"}}));
  EXPECT_EQ(open(), "000042");
  const fs::path file = link / "link-pairing.json";
  EXPECT_EQ(file_json(file), (json{{"attempts", 0}, {"code", "000042"}, {"expires", 1'800'000'300}}));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(link.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(link)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"link-pairing.json"}) << "no temporary file stays";

  now += 100;
  service_rewrites({{"attempts", 2}, {"code", "000042"}, {"expires", 1'800'000'300}});
  EXPECT_EQ(pairing->status().dump(),
            R"({"state":"open","code":"000042","remaining_secs":200,"wrong_codes":2,"verification":null})");

  // The window's time runs out: expired once, the file removed, then idle.
  now += 200;
  EXPECT_EQ(pairing->status(), (View{{"state", "expired"}}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(pairing->status(), (View{{"state", "idle"}}));
}

TEST_F(LinkPairingTest, TheServicesLogDecidesHowAWindowWithoutItsFileEnded) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;  // source, text
    View ending;
  } cases[] = {
      {{{"ombrel-desktop-service", "[10:00:00] paired headset \"Quest \"Blue\" 3\" over the link"}},
       View{{"state", "paired"}, {"headset", "Quest \"Blue\" 3"}}},
      {{{"ombrel-desktop-service", "[10:00:00] paired headset \"Quest"}}, View{{"state", "paired"}, {"headset", nullptr}}},
      {{{"ombrel-desktop-service", "[10:00:00] pairing window closed after 5 wrong codes"}}, View{{"state", "locked"}}},
      // Another source's line with the marker is not the service's word.
      {{{"ombrel-desktop-service-display", "paired headset \"Other\""},
        {"ombrel-desktop-service", "pairing window closed after 5 wrong codes"}},
       View{{"state", "locked"}}},
  };
  for (const auto& c : cases) {
    log->push("ombrel-desktop-service", "stderr", "[09:59:59] paired headset \"Before the window\"");
    open();
    fs::remove(link / "link-pairing.json");
    for (const auto& [source, text] : c.lines) log->push(source, "stderr", text);
    EXPECT_EQ(pairing->status(), c.ending) << c.lines.back().second;
    EXPECT_EQ(pairing->status(), (View{{"state", "idle"}}));
  }
}

TEST_F(LinkPairingTest, AMissingFileWithoutTheServicesWordStaysOpenBrieflyAndIsNoPairing) {
  log->push("ombrel-desktop-service", "stderr", "paired headset \"Earlier\"");  // before the window: ignored
  const std::string code = open();
  fs::remove(link / "link-pairing.json");
  const auto started = std::chrono::steady_clock::now();
  View view = pairing->status();
  EXPECT_EQ(view["state"], "open");
  EXPECT_EQ(view["code"], code);
  EXPECT_EQ(view["wrong_codes"], 0);
  while ((view = pairing->status())["state"] == "open") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - started, Pairing::kMissingGrace);
  EXPECT_EQ(view, (View{{"state", "expired"}}));
  EXPECT_EQ(pairing->status(), (View{{"state", "idle"}}));

  // The service's line arriving within the grace still counts.
  open();
  fs::remove(link / "link-pairing.json");
  EXPECT_EQ(pairing->status()["state"], "open");
  log->push("ombrel-desktop-service", "stderr", "[10:00:01] paired headset \"Late\"");
  EXPECT_EQ(pairing->status(), (View{{"state", "paired"}, {"headset", "Late"}}));

  // A file that vanished after the window's time is no pairing either.
  open();
  fs::remove(link / "link-pairing.json");
  now += 300;
  EXPECT_EQ(pairing->status(), (View{{"state", "expired"}}));
}

TEST_F(LinkPairingTest, OnlyAMatchingPendingRequestIsOfferedAndApproved) {
  EXPECT_EQ(pairing->approve("123456").second, "The pairing window is closed.");
  const std::string code = open();
  const uint64_t expires = 1'800'000'300;
  EXPECT_EQ(pairing->approve("123456").second, "The headset is no longer waiting.");
  struct Case {
    json request;
    bool offered;
  } cases[] = {
      {{{"code", code}, {"expires", expires}, {"verification", "12345"}}, false},
      {{{"code", code}, {"expires", expires}, {"verification", "12345a"}}, false},
      {{{"code", code}, {"expires", expires}, {"verification", "１２３４５６"}}, false},
      {{{"code", code}, {"expires", expires}, {"verification", 123456}}, false},
      {{{"code", code}, {"expires", expires + 1}, {"verification", "123456"}}, false},
      {{{"code", code == "000000" ? "000001" : "000000"}, {"expires", expires}, {"verification", "123456"}}, false},
      {{{"code", code}, {"verification", "123456"}}, false},
      {{{"code", code}, {"expires", double(expires)}, {"verification", "123456"}}, true},
      {{{"code", code}, {"expires", expires}, {"verification", "654321"}, {"headset", "Quest"}, {"relay", {1, 2}}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(write_private(link, "link-pairing-pending.json", c.request));
    View view = pairing->status();
    EXPECT_EQ(view["verification"], c.offered ? c.request["verification"] : json(nullptr)) << c.request.dump();
    auto [approved, error] = pairing->approve("123456");
    if (!c.offered) {
      EXPECT_EQ(error, "The headset is no longer waiting.") << c.request.dump();
      EXPECT_FALSE(fs::exists(link / "link-pairing-approved.json")) << c.request.dump();
    }
  }
  // The last request asks for 654321: another number is refused.
  EXPECT_EQ(pairing->approve("123456").second, "The headset's confirmation code changed.");
  fs::remove(link / "link-pairing-approved.json");
  auto [view, error] = pairing->approve("654321");
  ASSERT_TRUE(view) << error;
  EXPECT_EQ((*view)["state"], "open");
  EXPECT_EQ(file_json(link / "link-pairing-approved.json"), cases[8].request) << "the request, unchanged";
}

TEST_F(LinkPairingTest, CancelRemovesOnlyItsOwnWindow) {
  open();
  pairing->cancel();
  EXPECT_FALSE(fs::exists(link / "link-pairing.json"));
  EXPECT_EQ(pairing->status(), (View{{"state", "idle"}}));

  open();
  const json other = {{"attempts", 0}, {"code", "999999"}, {"expires", 1'900'000'000}};
  service_rewrites(other);
  pairing->cancel();
  EXPECT_EQ(file_json(link / "link-pairing.json"), other);

  // A second start replaces the window and its file.
  draws = {111111, 222222};
  open();
  now += 10;
  EXPECT_EQ(open(), "222222");
  EXPECT_EQ(file_json(link / "link-pairing.json")["code"], "222222");
  EXPECT_EQ(pairing->status()["remaining_secs"], 300);
}

TEST_F(LinkPairingTest, AnUnwritableLinkDirectoryIsReported) {
  std::ofstream(fs::path(dir.path()) / "file") << "x";
  Pairing blocked(fs::path(dir.path()) / "file" / "link", log);
  auto [view, error] = blocked.start();
  EXPECT_FALSE(view);
  EXPECT_EQ(error.rfind("Couldn't open pairing in " + (fs::path(dir.path()) / "file" / "link").string() + ": ", 0), 0u) << error;
  EXPECT_EQ(blocked.status(), (View{{"state", "idle"}}));
}

}  // namespace
}  // namespace ombrel_desktop::link_pairing
