// The model catalog against a model hub on 127.0.0.1: download with
// progress, checksum failures, select, restart, delete, the status snapshot
// and utterances of a loaded model.
#include <fstream>

#include "service/speech/local_model_utterance.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/speech_test_support.hpp"
#include "tests/fake-model-hub/fake_model_hub.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;
using ombrel::testing::eventually;
using ombrel::testing::FakeModelHub;

namespace {

class Catalog : public SpokenPhrases {
 protected:
  void SetUp() override {
    SpokenPhrases::SetUp();
    setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    hub = std::make_unique<FakeModelHub>(dir.path() + "/hub");
    hub->publish("parakeet-v2", kPhrases);
    hub->publish("sensevoice-small", kPhrases);
    config = dir.path() + "/config/speech-config.json";
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("OMBREL_SPEECH_MODEL_HUB");
    SpokenPhrases::TearDown();
  }

  std::shared_ptr<DesktopSpeechCatalog> makeCatalog() {
    auto catalog = std::make_shared<DesktopSpeechCatalog>(config);
    std::weak_ptr<DesktopSpeechCatalog> weak = catalog;
    catalog->listener = [this, weak] {
      auto self = weak.lock();
      if (!self) return;
      auto snapshot = self->statusSnapshot(nullptr, "en-US", dir.path());
      std::lock_guard guard(lock);
      snapshots.push_back(snapshot);
    };
    return catalog;
  }
  nlohmann::json model(const nlohmann::json& snapshot, const std::string& id) {
    for (const auto& m : snapshot["models"])
      if (m["id"] == id) return m;
    return nullptr;
  }
  nlohmann::json latest(DesktopSpeechCatalog& catalog) { return catalog.statusSnapshot(nullptr, "en-US", dir.path()); }
  bool readyWith(DesktopSpeechCatalog& catalog, const std::string& id) {
    auto s = latest(catalog);
    return s["active_model"] == id && s["loaded_model"] == id && model(s, id)["phase"] == "ready";
  }
  std::vector<nlohmann::json> seen() {
    std::lock_guard guard(lock);
    return snapshots;
  }

  std::unique_ptr<FakeModelHub> hub;
  std::string config;
  std::mutex lock;
  std::vector<nlohmann::json> snapshots;
};

TEST_F(Catalog, FreshInstallShowsSevenModelsWithTheBuiltInActive) {
  auto catalog = makeCatalog();
  auto s = latest(*catalog);
  EXPECT_EQ("apple-speech", s["active_model"]);
  EXPECT_EQ("Pocketsphinx (Built-in)", s["active_model_name"]);
  EXPECT_TRUE(s["loaded_model"].is_null());  // the system recognizer is not ready
  EXPECT_FALSE(s["apple_speech_ready"]);
  EXPECT_EQ("en-US", s["apple_speech_locale"]);
  ASSERT_EQ(7u, s["models"].size());
  EXPECT_EQ("System locale (en-US)", s["models"][0]["languages"]);
  int recommended = 0, builtin = 0;
  for (const auto& m : s["models"]) {
    recommended += m["recommended"].get<bool>();
    builtin += m["builtin"].get<bool>();
    EXPECT_EQ(15u, m.size()) << m.dump();
    EXPECT_EQ("available", m["phase"]);
    EXPECT_EQ(0.0, m["progress"]);
  }
  EXPECT_EQ(1, recommended);
  EXPECT_EQ(1, builtin);
  EXPECT_TRUE(s["wispr_flow"].is_object());
  struct Refusal {
    std::function<std::optional<std::string>()> action;
    std::string text;
  } refusals[] = {
      {[&] { return catalog->download("Parakeet-Ultra"); }, "Unknown speech model Parakeet-Ultra"},
      {[&] { return catalog->select("parakeet_ultra"); }, "Unknown speech model parakeet_ultra"},
      {[&] { return catalog->download("apple-speech"); }, "Pocketsphinx (Built-in) is built into Ombrel Desktop and needs no download"},
      {[&] { return catalog->remove("apple-speech"); }, "Pocketsphinx (Built-in) is built into Ombrel Desktop and cannot be deleted"},
      {[&] { return catalog->select("parakeet-ultra"); }, "Download Parakeet Ultra before selecting it"},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.text, r.action().value_or("(accepted)"));
}

TEST_F(Catalog, DownloadFromTheHubLoadsAndSurvivesARestartThenDeleteFallsBack) {
  setenv("OMBREL_SPEECH_MODEL_HUB", hub->serve().c_str(), 1);
  auto catalog = makeCatalog();
  EXPECT_EQ(std::nullopt, catalog->download("parakeet-v2"));
  EXPECT_EQ(std::nullopt, catalog->download("parakeet-v2"));  // the second request joins the first
  ASSERT_TRUE(eventually([&] { return readyWith(*catalog, "parakeet-v2"); }, std::chrono::seconds(60)));

  auto snapshots = seen();
  bool sawProgress = false;
  for (const auto& s : snapshots) {
    auto m = model(s, "parakeet-v2");
    // The first report always gets through the throttle; loopback is quick enough that it may be the only one.
    if (m["downloading"] == true && m["installed"] == false && m["progress"].get<double>() < 1.0 &&
        !m["phase"].get<std::string>().empty())
      sawProgress = true;
  }
  EXPECT_TRUE(sawProgress);
  auto done = model(latest(*catalog), "parakeet-v2");
  EXPECT_EQ(true, done["installed"]);
  EXPECT_EQ(1.0, done["progress"]);
  EXPECT_FALSE(done.contains("error"));
  std::ifstream saved(config);
  EXPECT_EQ(R"({"active_model":"parakeet-v2"})", std::string((std::istreambuf_iterator<char>(saved)), {}));

  // The loaded model transcribes a finished utterance; the system recognizer is not ready, so no live text.
  Recorder recorder;
  auto utterance = run(catalog->startLocalUtterance(5, 16000, 1, "en-US", nullptr, recorder.callback()));
  ASSERT_TRUE(std::dynamic_pointer_cast<LocalModelUtterance>(utterance));
  feedInPieces(*utterance, spoken(kPhrases[1]), 3200);
  run(utterance->finish());
  auto updates = recorder.taken();
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ(kPhrases[1], updates[0].final);
  EXPECT_TRUE(updates[0].done);
  EXPECT_THROW(run(catalog->startLocalUtterance(6, 96000, 1, "en-US", nullptr, {})), SpeechError);

  // A restart keeps the model active and loads it again.
  auto restarted = makeCatalog();
  EXPECT_EQ("parakeet-v2", latest(*restarted)["active_model"]);
  restarted->preloadSelectedModel();
  ASSERT_TRUE(eventually([&] { return readyWith(*restarted, "parakeet-v2"); }, std::chrono::seconds(30)));

  // Deleting it: the built-in model is active again and the files are gone.
  EXPECT_EQ(std::nullopt, restarted->remove("parakeet-v2"));
  auto after = latest(*restarted);
  EXPECT_EQ("apple-speech", after["active_model"]);
  EXPECT_TRUE(after["loaded_model"].is_null());
  EXPECT_EQ("available", model(after, "parakeet-v2")["phase"]);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/dev.brevant.ombrel.speech/Models/parakeet-v2"));
  EXPECT_EQ(std::nullopt, restarted->transcribeLoaded(std::vector<float>(16000, 0.0f), "en-US"));
}

TEST_F(Catalog, WrongBytesFromTheHubAreDeletedReportedAndNeverSelected) {
  hub->corrupt("sensevoice-small");
  // A folder hub this time; the first model installs and stays active.
  setenv("OMBREL_SPEECH_MODEL_HUB", hub->folder().c_str(), 1);
  auto catalog = makeCatalog();
  EXPECT_EQ(std::nullopt, catalog->download("parakeet-v2"));
  ASSERT_TRUE(eventually([&] { return readyWith(*catalog, "parakeet-v2"); }, std::chrono::seconds(60)));

  EXPECT_EQ(std::nullopt, catalog->download("sensevoice-small"));
  ASSERT_TRUE(eventually([&] { return model(latest(*catalog), "sensevoice-small")["phase"] == "failed"; },
                         std::chrono::seconds(60)));
  auto s = latest(*catalog);
  auto failed = model(s, "sensevoice-small");
  EXPECT_EQ("checksum mismatch for acoustic/means", failed["error"]);
  EXPECT_EQ(false, failed["installed"]);
  EXPECT_EQ("parakeet-v2", s["active_model"]);
  EXPECT_EQ("parakeet-v2", s["loaded_model"]);
  EXPECT_EQ("Download SenseVoice Small before selecting it", catalog->select("sensevoice-small").value_or(""));
  auto models = std::filesystem::path(dir.path()) / "data/dev.brevant.ombrel.speech/Models";
  for (const auto& entry : std::filesystem::directory_iterator(models))
    EXPECT_EQ("parakeet-v2", entry.path().filename()) << "left behind: " << entry.path();

  // Cancelling the failed download clears the failure.
  EXPECT_EQ(std::nullopt, catalog->cancelDownload("sensevoice-small"));
  auto cleared = model(latest(*catalog), "sensevoice-small");
  EXPECT_EQ("available", cleared["phase"]);
  EXPECT_FALSE(cleared.contains("error"));
}

// A config file or a hub manifest nested far too deeply is refused whole: the
// built-in model is active after a restart, and the download fails with the reason.
TEST_F(Catalog, DocumentsNestedTooDeeplyAreRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  setenv("OMBREL_SPEECH_MODEL_HUB", hub->folder().c_str(), 1);
  auto catalog = makeCatalog();
  EXPECT_EQ(std::nullopt, catalog->download("parakeet-v2"));
  ASSERT_TRUE(eventually([&] { return readyWith(*catalog, "parakeet-v2"); }, std::chrono::seconds(60)));
  std::ofstream(config, std::ios::trunc) << R"({"active_model": "parakeet-v2", "more": )" << deep << "}";
  EXPECT_EQ("apple-speech", latest(*makeCatalog())["active_model"]);

  std::ofstream(hub->folder() + "/sensevoice-small/manifest.json", std::ios::trunc) << deep;
  EXPECT_EQ(std::nullopt, catalog->download("sensevoice-small"));
  ASSERT_TRUE(eventually([&] { return model(latest(*catalog), "sensevoice-small")["phase"] == "failed"; },
                         std::chrono::seconds(60)));
  EXPECT_EQ("the model manifest is not readable JSON (recursion limit exceeded)",
            model(latest(*catalog), "sensevoice-small")["error"]);
}

TEST_F(Catalog, LoadedModelUtterancesWithTheLivePreview) {
  setenv("OMBREL_SPEECH_MODEL_HUB", hub->folder().c_str(), 1);
  auto catalog = makeCatalog();
  EXPECT_EQ(std::nullopt, catalog->download("parakeet-v2"));
  ASSERT_TRUE(eventually([&] { return readyWith(*catalog, "parakeet-v2"); }, std::chrono::seconds(60)));
  auto engine = SpeechEngine::make("en-US");
  engine->prepare();

  // 48 kHz stereo: live text from the system recognizer, the final text from the model.
  Recorder spokenAloud;
  auto utterance = run(catalog->startLocalUtterance(1, 48000, 2, "en-US", engine, spokenAloud.callback()));
  ASSERT_TRUE(std::dynamic_pointer_cast<LocalModelUtterance>(utterance));
  feedInPieces(*utterance, spoken(kPhrases[2], 48000, 2), 19200);
  // The headset streams in real time, so live text comes before its finish; here it is waited for.
  ASSERT_TRUE(eventually([&] {
    auto u = spokenAloud.taken();
    return !u.empty() && !u.back().volatileText.empty();
  }));
  run(utterance->finish());
  auto updates = spokenAloud.taken();
  ASSERT_GE(updates.size(), 2u);
  for (size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_FALSE(updates[i].done);
  EXPECT_FALSE(updates.front().volatileText.empty());
  EXPECT_EQ(kPhrases[2], updates.back().final);
  EXPECT_TRUE(updates.back().done);

  // Under 0.1 s: no transcription, the preview's text (none here) is final.
  Recorder brief;
  auto short50ms = run(catalog->startLocalUtterance(2, 16000, 1, "en-US", engine, brief.callback()));
  short50ms->feed(std::vector<uint8_t>(1600, 0));
  run(short50ms->finish());
  ASSERT_EQ(1u, brief.taken().size());
  EXPECT_EQ("", brief.taken()[0].final);
  EXPECT_TRUE(brief.taken()[0].done);

  // Cancelled while speaking: nothing more, not even after finish.
  Recorder dropped;
  auto cancelled = run(catalog->startLocalUtterance(3, 16000, 1, "en-US", engine, dropped.callback()));
  feedInPieces(*cancelled, spoken(kPhrases[0]), 3200);
  run(cancelled->cancel());
  size_t before = dropped.taken().size();
  run(cancelled->finish());
  auto after = dropped.taken();
  EXPECT_EQ(before, after.size());
  for (const auto& u : after) EXPECT_FALSE(u.done);

  // The built-in model chosen: the system recognizer serves, the model is released.
  EXPECT_EQ(std::nullopt, catalog->select("apple-speech"));
  auto system = run(catalog->startLocalUtterance(4, 16000, 1, "en-US", engine, {}));
  ASSERT_TRUE(system);
  EXPECT_FALSE(std::dynamic_pointer_cast<LocalModelUtterance>(system));
  EXPECT_EQ(std::nullopt, catalog->transcribeLoaded(std::vector<float>(16000, 0.0f), "en-US"));
  EXPECT_EQ(nullptr, run(catalog->startLocalUtterance(5, 16000, 1, "en-US", nullptr, {})));
}

TEST_F(Catalog, ProgressBroadcastsAreThrottledOthersAreNot) {
  auto catalog = makeCatalog();
  size_t before = seen().size();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) catalog->notifyStatusChanged(true);
  // Only the first within each 0.15 s goes out; a loaded machine may spread
  // the 20 calls over more than one such window.
  auto windows = static_cast<size_t>((std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(150));
  size_t throttled = seen().size() - before;
  EXPECT_GE(throttled, 1u);
  EXPECT_LE(throttled, 1 + windows);
  EXPECT_LT(throttled, 20u);
  catalog->notifyStatusChanged(false);
  catalog->announceNow();
  EXPECT_EQ(before + throttled + 2, seen().size());
}

}  // namespace
