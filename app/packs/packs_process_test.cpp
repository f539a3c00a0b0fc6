// Packs end to end: the running app with its real service, a simulated
// headset on the service's TLS link relay, and a loopback HTTPS catalog host
// with a test CA; install links, catalog offers, downloads, checks by the
// test builder, sending through the service and the headset's answer.
#include "app/packs/process_fixture.hpp"

namespace ombrel_desktop::packs::testing {
namespace {

TEST_F(PacksWithService, AnInstallLinkBecomesAnOfferThatIsDownloadedCheckedAndInstalledOnTheHeadset) {
  std::string pack(600000, '\0');
  std::mt19937 random(7);
  for (auto& c : pack) c = static_cast<char>(random());
  const std::string sha = sha256_hex(pack);
  catalog_->route("/catalog/packs/forest-night.ombrel", {200, pack});
  const std::string host = "127.0.0.1:" + std::to_string(catalog_->port());

  Headset headset(*this);
  Json view;
  ASSERT_TRUE(eventually([&] { return (view = call("packs"))["connected"] == true; }, 15s)) << view;
  EXPECT_EQ(nullptr, view["builder_error"]);

  // The link opened while the app runs: a second start hands it over.
  const std::string link = "ombrel-streamer://install?url=" + form(catalog_->origin() + "/catalog/packs/forest-night.ombrel") +
                           "&sha256=" + sha + "&name=Forest+Night";
  auto args = desktop_.arguments();
  args.push_back(link);
  ChildProcess second({.arguments = args, .environment = desktop_.environment(), .pipeStdin = false, .inChild = {}});
  ASSERT_EQ(0, second.waitExit(15s)) << second.stderrText();
  EXPECT_EQ("Handed the install link to the running Ombrel Desktop (dev.brevant.ombrel.desktop).\n", second.stderrText());
  ASSERT_TRUE(eventually([&] { return (view = call("packs"))["offers"].size() == 1; }, 10s)) << view;
  Json offer = view["offers"][0];
  EXPECT_EQ(host, offer["host"]);
  EXPECT_EQ("Forest Night", offer["name"]);
  EXPECT_EQ(sha, offer["sha256"]);

  // The catalog's own entry for the same pack is the same offer.
  Json listing = call("catalog_list", {{"local", false}});
  catalog_->route("/catalog/index.json", {200, Json{{"version", 1},
                                                    {"items", {{{"slug", "forest"},
                                                                {"name", "Forest Night"},
                                                                {"type", "background"},
                                                                {"thumbnail", "media/forest.webp"},
                                                                {"pack", {{"url", "packs/forest-night.ombrel"},
                                                                          {"bytes", pack.size()},
                                                                          {"sha256", sha}}}}}}}
                                                   .dump()});
  listing = call("catalog_list", {{"local", false}});
  ASSERT_TRUE(listing.is_array()) << listing;
  ASSERT_EQ(1u, listing.size());
  EXPECT_EQ(catalog_->origin() + "/catalog/media/forest.webp", listing[0]["thumbnail"]);
  EXPECT_EQ(nullptr, call("catalog_offer", {{"local", false}, {"path", "packs/forest-night.ombrel"}, {"sha256", sha},
                                            {"name", "Forest Night"}, {"bytes", pack.size()}}));
  ASSERT_EQ(1u, call("packs")["offers"].size());

  EXPECT_EQ(nullptr, call("pack_accept_offer", {{"id", offer["id"]}}));
  auto received = headset.receivePack();
  ASSERT_TRUE(received) << desktop_.app->stderrText();
  auto begin = Json::parse(received->first.text());
  EXPECT_EQ("forest-night.ombrel", begin["name"]);
  EXPECT_EQ(pack.size(), begin["bytes"]);
  EXPECT_EQ(sha, begin["sha256"]);
  EXPECT_EQ(pack, received->second);
  uint64_t id = call("packs")["jobs"][0]["id"];
  Json installing;
  ASSERT_TRUE(eventually([&] { return (installing = job(id))["stage"] == "installing"; }, 10s)) << installing;
  EXPECT_EQ("Installing on the Quest\u2026", installing["message"]);
  headset.send(kPackResult, received->first.id, R"({"ok":true,"items":["background:forest"],"pack":"forest"})");
  Json done;
  ASSERT_TRUE(eventually([&] { return (done = job(id))["stage"] == "done"; }, 10s)) << done;
  EXPECT_EQ("forest-night 1.0 is on the Quest: pick its item in Customization.", done["message"]);
  EXPECT_EQ("catalog", done["origin"]);
  EXPECT_EQ(host, done["source"]);
  EXPECT_EQ(pack.size(), done["sent"]);
  EXPECT_TRUE(desktop_.app->waitForStderr("[Ombrel Desktop] Pack from " + host + ": forest-night 1.0 is on the Quest", 5s));
}

TEST_F(PacksWithService, AMissingOrOversizedPackFailsWithItsSentence) {
  FakeCatalog::Route huge;
  huge.generated = 70000000;
  catalog_->route("/catalog/packs/huge.ombrel", huge);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"packs/missing.ombrel", "127.0.0.1 didn't send the pack: The requested URL returned error: 404"},
      {"packs/huge.ombrel", "The pack from 127.0.0.1 is larger than 67.1 MB, the most a pack can be."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(nullptr, call("catalog_offer", {{"local", false}, {"path", c.path}, {"sha256", std::string(64, 'b')},
                                              {"name", c.path}, {"bytes", nullptr}}));
    Json view = call("packs");
    ASSERT_FALSE(view["offers"].empty()) << view;
    ASSERT_EQ(nullptr, call("pack_accept_offer", {{"id", view["offers"].back()["id"]}}));
    uint64_t id = call("packs")["jobs"].back()["id"];
    Json failed;
    ASSERT_TRUE(eventually([&] { return (failed = job(id))["stage"] == "failed"; }, 30s)) << call("packs");
    EXPECT_EQ(Json({c.error}), failed["errors"]);
    EXPECT_EQ("The pack couldn't be sent.", failed["message"]);
  }
  // Refusals of the pages' commands.
  const Json gone = {{"failed", "That install link is gone. Open it from the catalog again."}};
  EXPECT_EQ(gone, call("pack_accept_offer", {{"id", 999}}));
  const Json not_local = {{"failed", "The local catalog is available in local builds of Ombrel Desktop."}};
  EXPECT_EQ(not_local, call("catalog_list", {{"local", true}}));
  EXPECT_EQ(not_local, call("catalog_thumbnail", {{"path", "media/a.webp"}}));
  EXPECT_EQ(false, call("catalog_local_available"));
}

// A builder that leaves a program in a session of its own writing to the
// builder's standard output without end, and gives no result line.
class PacksWithAFloodingBuilder : public PacksWithService {
 protected:
  void SetUp() override {
    const fs::path script = fs::path(desktop_.home.path()) / "flooding-builder.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"checking $2\"\n"
                             "setsid sh -c 'echo $$ > \"$0.new\"; mv \"$0.new\" \"$0\"; exec yes \"more output\"' \""
                          << flooder_.string() << "\" &\n"
                             "while [ ! -s \""
                          << flooder_.string() << "\" ]; do sleep 0.01; done\n";
    ::chmod(script.c_str(), 0755);
    desktop_.extraEnvironment["OMBREL_PACK_BIN"] = script.string();
    PacksWithService::SetUp();
  }
  void TearDown() override {
    if (auto pid = flooderPid(); pid > 0) ::kill(pid, SIGKILL);
    PacksWithService::TearDown();
  }
  pid_t flooderPid() const {
    std::ifstream in(flooder_);
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
  }
  // A figure of /proc/PID/status in kB.
  static long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  const fs::path flooder_ = fs::path(desktop_.home.path()) / "flooder.pid";
};

// Only the builder's last result line and last error line are kept, and the
// job ends once its output passes the limit; with the pipe closed, the
// program left writing ends too.
TEST_F(PacksWithAFloodingBuilder, TheAppStaysBoundedAndTheJobEndsWhileTheBuildersProgramFloods) {
  const pid_t app = desktop_.app->pid();
  const long peakBefore = statusKb(app, "VmHWM");
  ASSERT_GT(peakBefore, 0);
  const fs::path input = fs::path(desktop_.home.path()) / "forest.jpg";
  std::ofstream(input) << "picture";
  ASSERT_EQ(nullptr, call("pack_add", {{"paths", {input.string()}}}));
  uint64_t id = 0;
  ASSERT_TRUE(eventually([&] {
    Json jobs = call("packs")["jobs"];
    if (jobs.empty()) return false;
    id = jobs[0]["id"];
    return true;
  }, 10s));
  Json failed;
  ASSERT_TRUE(eventually([&] { return (failed = job(id))["stage"] == "failed"; }, 60s)) << job(id);
  EXPECT_EQ(Json({"The pack builder failed: it wrote more than 64 MiB of output"}), failed["errors"]);
  const long grown = statusKb(app, "VmHWM") - peakBefore;
  EXPECT_LT(grown, 32 * 1024) << "the app's peak memory grew by " << grown << " kB";
  const pid_t flooder = flooderPid();
  ASSERT_GT(flooder, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(flooder, 0) != 0; }, 10s)) << "the flooding program still runs";
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
