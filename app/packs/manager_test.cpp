// The pack manager's jobs: ids, stages, pruning, dismissal, retry, and the
// sending and reports of the service connection.

#include "app/packs/digest.hpp"
#include "app/packs/test_support.hpp"

namespace ombrel_desktop::packs::testing {
namespace {


using ManagerTest = PackTest;

// The files are added while the fake link is down, so the jobs get as far as waiting and nothing
// is sent. Ids follow the order of the paths, 1 to 3, and the later sends keep that order.
TEST_F(ManagerTest, AddedFilesWaitForTheHeadsetAndGoOutOldestFirstOnceItConnects) {
  start();
  write_file(dir / "in/forest.jpg", "forest bytes");
  write_file(dir / "in/sky.png", "sky bytes");
  write_file(dir / "in/Deep Sea.glb", "sea bytes");
  manager->add({dir / "in/forest.jpg", dir / "in/sky.png", dir / "in/Deep Sea.glb"});
  auto view = manager->view();
  ASSERT_EQ(3u, view.jobs.size());
  EXPECT_EQ(1u, view.jobs[0].id);
  EXPECT_EQ("forest.jpg", view.jobs[0].source);
  EXPECT_EQ("Deep Sea.glb", view.jobs[2].source);
  EXPECT_EQ("add", origin_name(view.jobs[0].origin));
  // All three must be waiting before the link comes up. A job still being checked then would go
  // out late, and the order tested below would depend on thread timing.
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(reaches(id, Stage::waiting)) << id;
  EXPECT_EQ("Waiting for the Quest: it's sent when the headset connects.", job(1)->message);
  EXPECT_EQ("forest", job(1)->pack->name);
  EXPECT_EQ(0u, link->count());

  // Only the flag changes and no event is delivered: the manager has to notice the connection by
  // itself.
  link->connected = true;
  ASSERT_TRUE(eventually([&] { return link->count() == 3; }));
  auto sent = link->transfers();
  EXPECT_EQ(1u, sent[0].transfer);
  EXPECT_EQ("forest.ombrel", sent[0].name);
  EXPECT_EQ("forest bytes", sent[0].bytes);
  EXPECT_EQ(sha256_hex("forest bytes"), sent[0].sha256);
  EXPECT_EQ("Deep-Sea.ombrel", sent[2].name);
  EXPECT_EQ(3u, sent[2].transfer);
  EXPECT_EQ(Stage::sending, stage(1));
  EXPECT_EQ("Sending to the Quest\u2026", job(1)->message);
  EXPECT_EQ(12u, job(1)->bytes);
}

TEST_F(ManagerTest, ReportsMoveTheJobThroughItsStages) {
  start();
  link->connected = true;
  write_file(dir / "in/Forest.jpg", std::string(1000, 'f'));
  manager->add({dir / "in/Forest.jpg"});
  ASSERT_TRUE(eventually([&] { return link->count() == 1; }));
  ASSERT_TRUE(reaches(1, Stage::sending));

  // The steps share one job, so their order matters. Megabytes are decimal: 262144 bytes show as
  // 0.3 MB and 1048576 as 1.0 MB. Sent equal to bytes means installing, except at 0 of 0, which
  // stays sending. Reports for transfer 9, or with the number as the string "1", leave the message
  // as it was.
  struct Step {
    nlohmann::json report;
    Stage stage;
    std::string message;
  } steps[] = {
      {{{"transfer", 1}, {"sent", 262144}, {"bytes", 1048576}}, Stage::sending, "Sending to the Quest\u2026 0.3 MB of 1.0 MB"},
      {{{"transfer", 1}, {"sent", 0}, {"bytes", 0}}, Stage::sending, "Sending to the Quest\u2026 0.0 MB of 0.0 MB"},
      {{{"transfer", 9}, {"sent", 5}, {"bytes", 5}}, Stage::sending, "Sending to the Quest\u2026 0.0 MB of 0.0 MB"},
      {{{"transfer", "1"}, {"sent", 5}, {"bytes", 5}}, Stage::sending, "Sending to the Quest\u2026 0.0 MB of 0.0 MB"},
      {{{"transfer", 1}, {"sent", 1048576}, {"bytes", 1048576}}, Stage::installing, "Installing on the Quest\u2026"},
      {{{"transfer", 1}, {"ok", true}, {"items", {"a", "b"}}}, Stage::done,
       "Forest 1.0 is on the Quest: pick its 2 items in Customization."},
  };
  for (const auto& step : steps) {
    link->report(step.report);
    ASSERT_TRUE(eventually([&] { return job(1)->message == step.message; })) << step.report.dump() << " gave "
                                                                              << job(1)->message;
    EXPECT_EQ(step.stage, stage(1));
  }
  EXPECT_EQ(1048576u, job(1)->sent);
  // A finished job leaves no work folder behind.
  EXPECT_FALSE(fs::exists(dir / "cache/1"));
  EXPECT_TRUE(eventually([&] {
    auto notes = noted();
    return !notes.empty() &&
           notes.back() == "Pack from Forest.jpg: Forest 1.0 is on the Quest: pick its 2 items in Customization.";
  }));
}

// The text follows the item list: none, one and several read differently, and a layout: item turns
// the hint to the layout setting even beside bg:1. The pack id quest-extension:dev.x outranks
// that. An error that isn't text, here the number 5, is replaced by a general sentence.
TEST_F(ManagerTest, ResultMessages) {
  struct Case {
    nlohmann::json result;
    Stage stage;
    std::string message;
    std::vector<std::string> errors;
  } cases[] = {
      {{{"ok", true}}, Stage::done, "sky 1.0 is on the Quest.", {}},
      {{{"ok", true}, {"items", {"x"}}}, Stage::done, "sky 1.0 is on the Quest: pick its item in Customization.", {}},
      {{{"ok", true}, {"items", {"bg:1", "layout:grid"}}}, Stage::done,
       "sky 1.0 is on the Quest. Choose a layout in Settings \u2192 Terminals \u2192 Window layouts.", {}},
      {{{"ok", true}, {"pack", "quest-extension:dev.x"}, {"items", {"layout:grid"}}}, Stage::done,
       "sky 1.0 is on the Quest. Find its contributions in Themes, Customization or Workspace settings.", {}},
      {{{"ok", false}, {"error", "Disk full"}}, Stage::failed, "The Quest refused the pack.", {"Disk full"}},
      {{{"ok", false}, {"error", 5}}, Stage::failed, "The Quest refused the pack.", {"The Quest couldn't install the pack."}},
      // Last: the job it leaves waiting goes out again at the next connection.
      {{{"ok", false}, {"offline", true}, {"error", "Connect the Quest"}}, Stage::waiting,
       "Waiting for the Quest: it's sent when the headset connects.", {}},
  };
  start();
  write_file(dir / "in/sky.jpg", "sky");
  // Counts the sends so far. It is also the number of the latest transfer, because a new manager
  // numbers transfers from 1 and each case causes one send.
  uint32_t transfer = 0;
  for (const auto& c : cases) {
    link->connected = true;
    manager->add({dir / "in/sky.jpg"});
    uint64_t id = manager->view().jobs.back().id;
    ASSERT_TRUE(eventually([&] { return link->count() == transfer + 1; }));
    ++transfer;
    nlohmann::json result = c.result;
    result["transfer"] = transfer;
    link->connected = false;  // an offline result must not be re-sent at once
    link->report(result);
    ASSERT_TRUE(reaches(id, c.stage)) << c.result.dump();
    EXPECT_EQ(c.message, job(id)->message);
    EXPECT_EQ(c.errors, job(id)->errors);
  }
  // The offline job goes out again when the headset is back.
  link->connected = true;
  // The seven cases used transfers 1 to 7, so the offline job's second send is the eighth. The
  // other jobs ended as done or failed and don't go out again.
  ASSERT_TRUE(eventually([&] { return link->count() == transfer + 1; }));
}

TEST_F(ManagerTest, TwoDropsAreSurvivedAndTheThirdFailsUntilARetry) {
  start();
  link->connected = true;
  write_file(dir / "in/sky.jpg", "sky");
  manager->add({dir / "in/sky.jpg"});
  // Waits for the given total of sends, then cuts the connection in mid-transfer. The flag goes
  // down before the lost event: with the link still up, the job could be sent again before the
  // test sees it waiting.
  auto drop_during_send = [&](size_t sends) {
    EXPECT_TRUE(eventually([&] { return link->count() == sends; }));
    EXPECT_TRUE(reaches(1, Stage::sending));
    link->connected = false;
    link->deliver(PackEvent::lost());
  };
  drop_during_send(1);
  ASSERT_TRUE(reaches(1, Stage::waiting));
  EXPECT_EQ("The connection to the ombrel service dropped; it's sent again when the Quest is back.", job(1)->message);
  link->connected = true;
  drop_during_send(2);
  ASSERT_TRUE(reaches(1, Stage::waiting));
  link->connected = true;
  // Two drops put the job back to waiting and the third ends it, so a connection that keeps
  // failing can't make the pack go round forever.
  drop_during_send(3);
  ASSERT_TRUE(reaches(1, Stage::failed));
  EXPECT_EQ((std::vector<std::string>{"The connection to the ombrel service kept dropping during the transfer."}),
            job(1)->errors);
  EXPECT_EQ("The pack couldn't be sent.", job(1)->message);

  // A report for the dropped transfer changes nothing now.
  link->report({{"transfer", 3}, {"ok", true}});
  link->connected = true;
  manager->retry(1);
  // The retry starts the count of drops afresh: sends 4 and 5 are dropped and survived like 1 and
  // 2, and the sixth goes out.
  drop_during_send(4);
  ASSERT_TRUE(reaches(1, Stage::waiting));
  link->connected = true;
  drop_during_send(5);
  ASSERT_TRUE(reaches(1, Stage::waiting));
  link->connected = true;
  ASSERT_TRUE(eventually([&] { return link->count() == 6; }));
  EXPECT_EQ(6u, link->transfers().back().transfer);
}

// The refusal of this file carries two errors and one warning. The message counts the errors
// alone, hence 2 problems, and the log note joins them with a semicolon.
TEST_F(ManagerTest, RefusalsFailTheJobAndCannotBeRetried) {
  start();
  write_file(dir / "in/refuse-me.jpg", "x");
  manager->add({dir / "in/refuse-me.jpg"});
  ASSERT_TRUE(reaches(1, Stage::failed));
  auto failed = *job(1);
  EXPECT_EQ("The pack has 2 problems.", failed.message);
  EXPECT_EQ((std::vector<std::string>{"The manifest has no name.", "The background is not 2:1."}), failed.errors);
  EXPECT_EQ((std::vector<std::string>{"Large image."}), failed.warnings);
  EXPECT_TRUE(eventually([&] {
    auto notes = noted();
    return !notes.empty() && notes.back() == "Pack from refuse-me.jpg: The manifest has no name.; The background is not 2:1.";
  }));
  // A job refused by its check stays failed on a retry. A failed send differs: its built pack is
  // still on disk and can go out again.
  manager->retry(1);
  EXPECT_EQ(Stage::failed, stage(1));
  EXPECT_EQ(0u, link->count());
}

TEST_F(ManagerTest, SendingFailuresAreTheJobsErrors) {
  start();
  link->connected = true;
  link->failure = "Couldn't reach the ombrel service: Broken pipe";
  write_file(dir / "in/sky.jpg", "sky");
  // Larger than a pack can be (a sparse file: nothing is written).
  {
    // Seeking to offset 69999999 and writing one byte makes a file of exactly 70000000 bytes. The
    // link's failure is set at this time too, yet the job reports its size, so the size is checked
    // before the link is used.
    std::ofstream big(dir / "in/huge.bin", std::ios::binary);
    big.seekp(70000000 - 1);
    big.put('\0');
  }
  manager->add({dir / "in/sky.jpg", dir / "in/huge.bin"});
  ASSERT_TRUE(reaches(1, Stage::failed));
  EXPECT_EQ((std::vector<std::string>{"Couldn't reach the ombrel service: Broken pipe"}), job(1)->errors);
  ASSERT_TRUE(reaches(2, Stage::failed, 30000ms));
  EXPECT_EQ((std::vector<std::string>{"The pack is 70.0 MB; packs can be at most 67.1 MB."}), job(2)->errors);
  // The pack file is still there, so the first can be sent again.
  link->failure.reset();
  manager->retry(1);
  ASSERT_TRUE(reaches(1, Stage::sending));
}

// Neither manager has a service connection. Without a builder the job fails at its check, and
// view() reports the missing builder before any job exists. With one, the job passes the check and
// fails when it is to be sent, rather than waiting for a headset.
TEST_F(ManagerTest, WithoutTheServiceNothingIsSent) {
  manager = Manager::start(settings(std::nullopt), nullptr, nullptr);
  write_file(dir / "in/sky.jpg", "sky");
  auto view = manager->view();
  EXPECT_FALSE(view.connected);
  EXPECT_EQ(std::optional<std::string>(kBuilderMissing), view.builder_error);
  manager->add({dir / "in/sky.jpg"});
  ASSERT_TRUE(reaches(1, Stage::failed));
  EXPECT_EQ((std::vector<std::string>{kBuilderMissing}), job(1)->errors);
  // Ends the first event loop before another manager takes its place. The new one numbers its jobs
  // from 1 again, so job(1) below is a different job.
  manager->stop();

  manager = Manager::start(settings(), nullptr, nullptr);
  EXPECT_EQ(std::nullopt, manager->view().builder_error);
  manager->add({dir / "in/sky.jpg"});
  ASSERT_TRUE(reaches(1, Stage::failed));
  EXPECT_EQ((std::vector<std::string>{"Quest settings aren't available in this mode, so packs can't be sent."}),
            job(1)->errors);
}

TEST_F(ManagerTest, OnlySettledJobsAreDismissedOrPruned) {
  start();
  link->connected = true;
  write_file(dir / "in/sky.jpg", "sky");
  manager->add({dir / "in/sky.jpg"});
  ASSERT_TRUE(reaches(1, Stage::sending));
  manager->dismiss(1);
  EXPECT_TRUE(job(1));
  // Eleven refused jobs after it, then one more: the oldest settled job goes.
  write_file(dir / "in/refuse.jpg", "x");
  for (int i = 0; i < 11; ++i) manager->add({dir / "in/refuse.jpg"});
  // Pruning takes settled jobs only, so all eleven must have failed before the next add. Otherwise
  // the job that goes would depend on timing.
  ASSERT_TRUE(eventually([&] {
    for (uint64_t id = 2; id <= 12; ++id)
      if (stage(id) != Stage::failed) return false;
    return true;
  }));
  ASSERT_TRUE(fs::exists(dir / "cache/2"));
  // Jobs 1 to 12 fill the list, and the thirteenth pushes out job 2, the oldest failed one,
  // together with its work folder. Job 1 is older but still sending, so the list now begins 1, 3.
  manager->add({dir / "in/refuse.jpg"});
  auto view = manager->view();
  ASSERT_EQ(12u, view.jobs.size());
  EXPECT_EQ(1u, view.jobs[0].id);
  EXPECT_EQ(3u, view.jobs[1].id);
  EXPECT_FALSE(fs::exists(dir / "cache/2"));
  manager->dismiss(3);
  EXPECT_EQ(11u, manager->view().jobs.size());
  EXPECT_FALSE(fs::exists(dir / "cache/3"));
}

// The offers take ids 1 and 2, so the job gets 3. The two links must differ in their URL: the same
// URL and digest again would return the first id.
TEST_F(ManagerTest, IdsAreSharedByJobsLinksAndOffersAndTransfersWrap) {
  start();
  const std::string sha(64, 'a');
  EXPECT_EQ(1u, std::get<uint64_t>(manager->offer("ombrel-streamer://install?url=https://h/a.ombrel&sha256=" + sha)));
  EXPECT_EQ(2u, std::get<uint64_t>(manager->offer("ombrel-streamer://install?url=https://h/b.ombrel&sha256=" + sha)));
  write_file(dir / "in/sky.jpg", "sky");
  link->connected = true;
  // With the counter at its largest value the next step wraps to 0. That number is passed over,
  // and the transfer gets 1.
  manager->set_last_transfer(UINT32_MAX);
  manager->add({dir / "in/sky.jpg"});
  EXPECT_EQ(3u, manager->view().jobs[0].id);
  ASSERT_TRUE(eventually([&] { return link->count() == 1; }));
  EXPECT_EQ(1u, link->transfers()[0].transfer);
}

// Work folders are named by job id and a new manager counts from 1 again, so a leftover folder 7
// would be in the way of the new job 7. It must be gone when start returns.
TEST_F(ManagerTest, AStartClearsTheCacheOfAnEarlierRun) {
  write_file(dir / "cache/7/built/left.ombrel", "left over");
  start();
  EXPECT_FALSE(fs::exists(dir / "cache/7"));
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing

namespace ombrel_desktop::packs::testing {
namespace {

TEST_F(ManagerTest, ASilentTransferFails) {
  auto s = settings();
  s.silence = 1500ms;
  start(s);
  link->connected = true;
  write_file(dir / "in/sky.jpg", "sky");
  manager->add({dir / "in/sky.jpg"});
  ASSERT_TRUE(eventually([&] { return link->count() == 1; }));
  ASSERT_TRUE(reaches(1, Stage::failed));
  EXPECT_EQ((std::vector<std::string>{"No answer from the Quest. Check the headset, then send it again."}),
            job(1)->errors);
  // Every report refreshes the wait, so a transfer that keeps reporting lives on.
  manager->retry(1);
  ASSERT_TRUE(eventually([&] { return link->count() == 2; }));
  // Thirty reports 100 ms apart last about 3 seconds, twice the silence limit, so a wait counted
  // from the send would have failed the job. Sent ends at 290 of 1000, short of the total, which
  // keeps the stage at sending.
  for (int i = 0; i < 30; ++i) {
    link->report({{"transfer", 2}, {"sent", 10 * i}, {"bytes", 1000}});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Stage::sending, stage(1));
}

TEST_F(ManagerTest, ExtensionLayoutsAreSentAsTheirPackage) {
  start(settings(std::nullopt));  // no builder: extension packages do not need it
  link->connected = true;
  fs::path extensions = dir / "extensions";
  // Publisher and name give the id acme.views, which is also the folder's name. The windowLayouts
  // entry is what lets this extension be sent; acme.tools below contributes only a command and is
  // refused.
  write_file(extensions / "acme.views/package.json",
             R"({"name": "views", "publisher": "acme", "version": "1.2.0", "main": "main.js", "files": ["grid.js"],
                 "engines": {"ombrel": "^0.1"},
                 "contributes": {"windowLayouts": [{"id": "grid", "title": "Grid", "entry": "grid.js",
                                                    "exportName": "grid", "apiVersion": 1}]}})");
  write_file(extensions / "acme.views/main.js", "");
  write_file(extensions / "acme.views/grid.js", "export const grid = {};");
  manager->add_layout_extension(extensions, "acme.views");
  EXPECT_EQ("acme.views", job(1)->source);
  ASSERT_TRUE(eventually([&] { return link->count() == 1; })) << job(1)->message;
  auto sent = link->transfers()[0];
  EXPECT_EQ("layout.ombrelx", sent.name);
  EXPECT_EQ("acme.views", job(1)->pack->id);
  EXPECT_EQ("1.2.0", job(1)->pack->version);
  link->report({{"transfer", sent.transfer}, {"ok", true}, {"items", {"layout:grid"}}});
  ASSERT_TRUE(reaches(1, Stage::done));
  EXPECT_EQ(job(1)->pack->name + " 1.2.0 is on the Quest. Choose a layout in Settings \u2192 Terminals \u2192 Window layouts.",
            job(1)->message);

  // An extension without layouts or appearance is refused; so is an unknown one.
  write_file(extensions / "acme.tools/package.json",
             R"({"name": "tools", "publisher": "acme", "version": "1.0.0", "main": "main.js", "files": [],
                 "engines": {"ombrel": "^0.1"}, "contributes": {"commands": [{"command": "go", "title": "Go"}]}})");
  write_file(extensions / "acme.tools/main.js", "");
  manager->add_layout_extension(extensions, "acme.tools");
  ASSERT_TRUE(reaches(2, Stage::failed));
  EXPECT_EQ((std::vector<std::string>{"This extension does not contribute Quest layouts or appearance."}), job(2)->errors);
  manager->add_layout_extension(extensions, "acme.none");
  ASSERT_TRUE(reaches(3, Stage::failed));
  EXPECT_EQ(1u, link->count());
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing

namespace ombrel_desktop::packs::testing {
namespace {

// A connection that drops while a transfer is being written: the write fails
// only after the drop was seen and the job went out again.
class SlowFailingLink : public FakeLink {
 public:
  // Records the transfer first, so the test sees the count rise, then holds transfer 1 until its
  // release and lets that write fail. Other transfers succeed at once. The wait checks the flag,
  // so a release that comes early isn't missed.
  std::optional<std::string> send_pack(uint32_t transfer, const std::string& name, std::span<const uint8_t> bytes,
                                       const std::string& sha256) override {
    FakeLink::send_pack(transfer, name, bytes, sha256);
    if (transfer != 1) return std::nullopt;
    std::unique_lock guard(lock);
    released.wait(guard, [&] { return release; });
    return std::string("Couldn't reach the ombrel service: Broken pipe");
  }
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
};

TEST_F(ManagerTest, ALateWriteErrorDoesNotFailTheNewerSend) {
  auto slow = std::make_shared<SlowFailingLink>();
  link = slow;
  start();
  slow->connected = true;
  write_file(dir / "in/sky.jpg", "sky");
  manager->add({dir / "in/sky.jpg"});
  ASSERT_TRUE(eventually([&] { return slow->count() == 1; }));
  // The link stays connected, so the job goes out again as transfer 2 while the worker of transfer
  // 1 still hangs in its write.
  slow->deliver(PackEvent::lost());
  ASSERT_TRUE(eventually([&] { return slow->count() == 2; }));  // sent again by the tick
  {
    std::lock_guard guard(slow->lock);
    slow->release = true;
  }
  slow->released.notify_all();
  // With no workers left, the late error has been returned and dealt with; an earlier check could
  // pass before it arrived. The job is on transfer 2 by now, so an error of transfer 1 must leave
  // it alone.
  ASSERT_TRUE(eventually([&] { return manager->workers() == 0; }));
  EXPECT_EQ(Stage::sending, stage(1));
  EXPECT_TRUE(job(1)->errors.empty());
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
