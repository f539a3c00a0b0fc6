// Linked pack folders: linking, the links file, the change watch and its
// stillness wait, and sending only what changed.
#include "app/packs/fingerprint.hpp"
#include "app/packs/test_support.hpp"

namespace ombrel_desktop::packs::testing {
namespace {

class LinkTest : public PackTest {
 protected:
  void SetUp() override { ::setenv("FAKE_PACK_BUILDER_LOG", (dir / "builds.log").c_str(), 1); }
  void TearDown() override {
    PackTest::TearDown();
    ::unsetenv("FAKE_PACK_BUILDER_LOG");
    ::unsetenv("FAKE_PACK_BUILDER_DELAY");
  }
  size_t builds() {
    std::string log = read_text(dir / "builds.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Answers every transfer the headset gets with success.
  void install_everything() {
    size_t answered = 0;
    for (const auto& t : link->transfers())
      if (answered++ >= answered_) link->report({{"transfer", t.transfer}, {"ok", true}});
    answered_ = answered;
  }
  bool settles(uint64_t link_id) {
    return eventually([&] {
      install_everything();
      for (const auto& l : manager->view().links)
        if (l.id == link_id && l.last_job) return settled(stage(*l.last_job));
      return false;
    });
  }
  size_t answered_ = 0;
};

TEST_F(LinkTest, OnlyFoldersCanBeLinked) {
  start();
  write_file(dir / "forest.jpg", "x");
  EXPECT_EQ(std::optional<std::string>((dir / "forest.jpg").string() +
                                       " isn't a folder. Link a pack folder (one with a manifest.json)."),
            manager->link(dir / "forest.jpg"));
  EXPECT_TRUE(manager->view().links.empty());
  EXPECT_FALSE(fs::exists(dir / "support/linked-packs.json"));
}

TEST_F(LinkTest, AnUnchangedFolderIsNotSentTwiceUntilAResend) {
  start();
  link->connected = true;
  write_file(dir / "Forest/manifest.json", "{}");
  ASSERT_EQ(std::nullopt, manager->link(dir / "Forest"));
  EXPECT_EQ("{\"folders\":[\"" + (dir / "Forest").string() + "\"]}", read_text(dir / "support/linked-packs.json"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(dir / "support/linked-packs.json").permissions());
  auto links = manager->view().links;
  ASSERT_EQ(1u, links.size());
  EXPECT_EQ("Forest", links[0].name);
  ASSERT_TRUE(settles(links[0].id));
  EXPECT_EQ(Stage::done, stage(2));
  EXPECT_EQ(1u, link->count());
  EXPECT_EQ("Forest.ombrel", link->transfers()[0].name);

  // Linking it again keeps the one link and builds it again: nothing to send.
  ASSERT_EQ(std::nullopt, manager->link(dir / "Forest"));
  ASSERT_EQ(1u, manager->view().links.size());
  ASSERT_TRUE(settles(links[0].id));
  auto again = *job(*manager->view().links[0].last_job);
  EXPECT_EQ(Stage::done, again.stage);
  EXPECT_EQ("No changes since the last send.", again.message);
  EXPECT_EQ(1u, link->count());
  // The link's older settled job went when the new one was made.
  EXPECT_FALSE(job(2));

  manager->resend(links[0].id);
  ASSERT_TRUE(eventually([&] { return link->count() == 2; }));
  ASSERT_TRUE(settles(links[0].id));

  manager->unlink(links[0].id);
  EXPECT_TRUE(manager->view().links.empty());
  EXPECT_EQ("{\"folders\":[]}", read_text(dir / "support/linked-packs.json"));
  EXPECT_FALSE(manager->view().jobs.empty());
}

TEST_F(LinkTest, WritesCloseTogetherMakeOneBuildOnceTheFolderIsStill) {
  start();
  link->connected = true;
  write_file(dir / "Sky/manifest.json", "{}");
  ASSERT_EQ(std::nullopt, manager->link(dir / "Sky"));
  uint64_t id = manager->view().links[0].id;
  ASSERT_TRUE(settles(id));
  ASSERT_EQ(1u, builds());

  write_file(dir / "Sky/sky.png", "one");
  std::this_thread::sleep_for(300ms);
  write_file(dir / "Sky/sky.png", "two, longer");
  auto last_write = Clock::now();
  ASSERT_TRUE(eventually([&] { return builds() == 2; }, 5000ms));
  EXPECT_GE(Clock::now() - last_write, 750ms);
  ASSERT_TRUE(settles(id));
  EXPECT_EQ(2u, link->count()) << job(*manager->view().links[0].last_job)->message;

  // Hidden files and folders are not looked at.
  write_file(dir / "Sky/.notes", "scratch");
  write_file(dir / "Sky/.git/index", "x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(2u, builds());

  // A change in a sub-folder made after the link counts.
  write_file(dir / "Sky/extra/moon.png", "moon");
  ASSERT_TRUE(eventually([&] { return builds() == 3; }, 5000ms));
  ASSERT_TRUE(settles(id));
}

TEST_F(LinkTest, AChangeDuringABuildMakesExactlyOneMoreBuild) {
  ::setenv("FAKE_PACK_BUILDER_DELAY", "1.5", 1);
  start();
  link->connected = true;
  write_file(dir / "City/manifest.json", "{}");
  ASSERT_EQ(std::nullopt, manager->link(dir / "City"));
  uint64_t id = manager->view().links[0].id;
  ASSERT_TRUE(eventually([&] { return builds() == 1; }));
  write_file(dir / "City/a.png", "a");
  manager->resend(id);  // asked while the build runs: carried over too
  ASSERT_TRUE(eventually([&] { return builds() == 2; }, 8000ms));
  ASSERT_TRUE(settles(id));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(2u, builds());
}

TEST_F(LinkTest, TheLinksFileIsReadAtStartWithoutBuilding) {
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  write_file(dir / "support/linked-packs.json",
             nlohmann::json{{"folders", {(dir / "A").string(), 7, (dir / "A").string(), (dir / "B").string(),
                                         (dir / "Gone").string()}},
                            {"other", true}}
                 .dump());
  start();
  auto links = manager->view().links;
  ASSERT_EQ(3u, links.size());
  EXPECT_EQ(1u, links[0].id);
  EXPECT_EQ("B", links[1].name);
  EXPECT_EQ(3u, links[2].id);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(0u, builds());
  EXPECT_TRUE(manager->view().jobs.empty());
  // A folder that appears later is built once it is still.
  write_file(dir / "Gone/manifest.json", "{}");
  ASSERT_TRUE(eventually([&] { return builds() == 1; }, 5000ms));
}

TEST_F(LinkTest, BrokenLinksFilesGiveNoLinks) {
  for (std::string text : {"", "not json", "{\"folders\":\"x\"}", "[1]"}) {
    write_file(dir / "support/linked-packs.json", text);
    start();
    EXPECT_TRUE(manager->view().links.empty()) << text;
    manager->stop();
  }
}

TEST(Fingerprint, ChangesWithVisibleFilesOnly) {
  ScratchDir dir;
  write_file(dir / "f/a.txt", "a");
  uint64_t first = fingerprint(dir / "f");
  EXPECT_EQ(first, fingerprint(dir / "f"));
  write_file(dir / "f/.hidden", "h");
  write_file(dir / "f/.cache/x", "h");
  EXPECT_EQ(first, fingerprint(dir / "f"));
  write_file(dir / "f/sub/b.txt", "b");
  uint64_t second = fingerprint(dir / "f");
  EXPECT_NE(first, second);
  write_file(dir / "f/sub/b.txt", "bb");
  EXPECT_NE(second, fingerprint(dir / "f"));
  fs::create_directories(dir / "empty");
  EXPECT_NE(fingerprint(dir / "missing"), fingerprint(dir / "empty"));
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
