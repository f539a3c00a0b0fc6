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

}  // namespace
}  // namespace ombrel_desktop::packs::testing
