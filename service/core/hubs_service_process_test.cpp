// The hubs of the real service program: a headset through the TLS link relay
// and the desktop app as a local client.
#include "tests/support/free_port.hpp"
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/support/real_service.hpp"
#include "tests/fake-model-hub/fake_model_hub.hpp"
#include "tests/support/spoken_phrases.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

namespace {

std::string sha256Hex(const Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  char out[65];
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return std::string(out, 64);
}

}  // namespace

TEST_F(RealService, HelloOrdersAndSettingsThroughTheRelay) {
  start();
  auto appPeer = std::make_unique<Peer>(mainPort);
  appPeer->send(Kind::settingsSet, 7, R"({"values":{"theme":"dark"}})");
  // Before its hello the app is no observer.
  EXPECT_EQ("Only Ombrel Desktop can change the Quest's settings", json(*appPeer->nextOf(Kind::error))["message"]);

  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({"desktop_settings":true})");
  auto first = headset.main.read(5s);
  ASSERT_TRUE(first) << service->stderrText();
  EXPECT_EQ(rawValue(Kind::welcome), first->kind);
  auto second = headset.main.read(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(rawValue(Kind::desktopSettingsAvailability), second->kind);
  EXPECT_EQ(R"({"connected":false})", second->text());

  appPeer->hello({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
  for (Kind kind : {Kind::welcome, Kind::settingsState, Kind::speechStatus, Kind::castEvent}) {
    auto frame = appPeer->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(rawValue(kind), frame->kind);
  }
  EXPECT_EQ(R"({"connected":true})", headset.wait(Kind::desktopSettingsAvailability)->text());

  // The headset has not reported settings yet: edits wait, acknowledged under their id.
  appPeer->send(Kind::settingsSet, 7, R"({"values":{"theme":"dark"}})");
  EXPECT_EQ(R"({"connected":false,"pending":{"theme":"dark"}})", text(*appPeer->nextOf(Kind::settingsState)));
  auto result = appPeer->nextOf(Kind::settingsSetResult);
  ASSERT_TRUE(result);
  EXPECT_EQ(7u, result->id);
  struct stat info {};
  ASSERT_EQ(0, stat(settingsFile.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  headset.send(Kind::settingsState, 0, R"({"theme":"light"})");
  auto edits = headset.wait(Kind::settingsSet);
  ASSERT_TRUE(edits);
  EXPECT_EQ(R"({"values":{"theme":"dark"}})", edits->text());
  EXPECT_EQ(R"({"connected":true,"pending":{},"theme":"light"})", text(*appPeer->nextOf(Kind::settingsState)));

  // A relayed connection is refused the display and keyboard "not_paired" answers: it is paired.
  // Its keyboard request reaches keyboard capture, whose state answer names any other reason.
  headset.send(Kind::keyboardCapture, 0, R"({"capture":true})");
  if (auto state = headset.wait(Kind::keyboardEvent, 2000ms)) {
    EXPECT_EQ(state->text().find("not_paired"), std::string::npos) << state->text();
  }
  headset.send(Kind::keyboardCapture, 0, R"({"capture":false})");

  // The headset leaves: the app learns it.
  headset.link.disconnect();
  EXPECT_EQ(R"({"connected":false,"pending":{},"theme":"light"})", text(*appPeer->nextOf(Kind::settingsState)));
}

TEST_F(RealService, DesktopSettingsRequestsExpireAndOverflow) {
  start();
  auto appPeer = app();
  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({"desktop_settings":true})");
  auto availability = headset.appAvailability();
  ASSERT_TRUE(availability);
  ASSERT_EQ(R"({"connected":true})", availability->text());
  for (uint32_t id = 100; id < 132; ++id) headset.send(Kind::desktopSettingsRequest, id, R"({"operation":"theme"})");
  headset.send(Kind::desktopSettingsRequest, 500, R"({"operation":"theme"})");
  auto busy = headset.wait(Kind::desktopSettingsReply);
  ASSERT_TRUE(busy);
  EXPECT_EQ(500u, busy->id);
  EXPECT_EQ(R"({"error":"The computer is busy. Try again."})", busy->text());
  // The app answers one; the rest expire after 7 s under the headset's own ids.
  auto relayed = appPeer->nextOf(Kind::desktopSettingsRequest);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(R"({"operation":"theme"})", text(*relayed));
  appPeer->send(Kind::desktopSettingsReply, relayed->id, R"({"value":"dark"})");
  auto answered = headset.wait(Kind::desktopSettingsReply);
  ASSERT_TRUE(answered);
  EXPECT_EQ(100u, answered->id);
  EXPECT_EQ(R"({"value":"dark"})", answered->text());
  std::set<uint32_t> expired;
  while (expired.size() < 31) {
    auto reply = headset.wait(Kind::desktopSettingsReply, 9000ms);
    ASSERT_TRUE(reply) << expired.size();
    EXPECT_EQ(R"({"error":"The computer took too long to respond. Try again."})", reply->text());
    expired.insert(reply->id);
  }
  EXPECT_EQ(101u, *expired.begin());
  EXPECT_EQ(131u, *expired.rbegin());
}

TEST_F(RealService, CastSignallingAndVideo) {
  start();
  auto appPeer = app();
  ASSERT_TRUE(appPeer->nextOf(Kind::castEvent));
  Headset headset(*this);
  headset.send(Kind::hello, 0, "{}");
  headset.send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"Quest 3"})");
  EXPECT_EQ(R"({"name":"Quest 3","on":true,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));
  std::string session = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  appPeer->send(Kind::castRequest, 0, nlohmann::json{{"type", "watch"}, {"session", session}});
  auto watch = headset.wait(Kind::castRequest);
  ASSERT_TRUE(watch);
  EXPECT_EQ("watch", nlohmann::json::parse(watch->text())["type"]);
  headset.send(Kind::castEvent, 0, R"({"type":"offer","session":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","sdp":"v=0"})");
  EXPECT_EQ("offer", json(*appPeer->nextOf(Kind::castEvent))["type"]);
  std::string packet(26, '\x55');
  std::string sessionBytes = "\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0";
  packet.replace(1, 16, sessionBytes);
  headset.send(Kind::castVideo, 0, packet.substr(0, 25));
  headset.send(Kind::castVideo, 0, packet);
  auto video = appPeer->nextOf(Kind::castVideo);
  ASSERT_TRUE(video);
  EXPECT_EQ(packet, text(*video));
  EXPECT_FALSE(appPeer->nextOf(Kind::castVideo, 300ms));
  appPeer->send(Kind::castRequest, 0, nlohmann::json{{"type", "stop"}, {"session", session}});
  EXPECT_EQ("stop", nlohmann::json::parse(headset.wait(Kind::castRequest)->text())["type"]);
}

TEST_F(RealService, PacksReachTheHeadsetThroughTheRelay) {
  start();
  auto appPeer = app();
  Headset headset(*this);
  headset.send(Kind::hello, 0, "{}");
  headset.send(Kind::settingsState, 0, "{}");
  ASSERT_TRUE(appPeer->nextOf(Kind::settingsState));
  ASSERT_TRUE(appPeer->nextOf(Kind::settingsState));

  // Refused uploads.
  appPeer->send(Kind::packBegin, 1, nlohmann::json{{"name", "huge"}, {"bytes", 67'108'865}, {"sha256", std::string(64, 'a')}});
  EXPECT_EQ(R"({"error":"huge is 67.1 MB; a pack can be at most 67.1 MB","ok":false,"transfer":1})",
            text(*appPeer->nextOf(Kind::packResult)));
  Bytes small(1000, 7);
  appPeer->send(Kind::packBegin, 2, nlohmann::json{{"name", "bad"}, {"bytes", 1000}, {"sha256", sha256Hex(Bytes(1000, 8))}});
  appPeer->send(Kind::packChunk, 2, small);
  appPeer->send(Kind::packEnd, 2);
  EXPECT_EQ(R"x({"error":"bad arrived damaged (its SHA-256 doesn't match)","ok":false,"transfer":2})x",
            text(*appPeer->nextOf(Kind::packResult)));

  // A 3 MiB pack.
  Bytes data(3'145'728);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  appPeer->send(Kind::packBegin, 3,
                nlohmann::json{{"name", "city.ombrel"}, {"bytes", data.size()}, {"sha256", sha256Hex(data)}});
  for (size_t at = 0; at < data.size(); at += 262'144)
    appPeer->send(Kind::packChunk, 3, Bytes(data.begin() + at, data.begin() + at + 262'144));
  appPeer->send(Kind::packEnd, 3);
  auto begin = headset.wait(Kind::packBegin, 10s);
  ASSERT_TRUE(begin) << service->stderrText();
  EXPECT_EQ("city.ombrel", nlohmann::json::parse(begin->text())["name"]);
  std::string received;
  for (;;) {
    auto frame = headset.main.read(10s);
    ASSERT_TRUE(frame);
    if (frame->kind == rawValue(Kind::packEnd)) break;
    ASSERT_EQ(rawValue(Kind::packChunk), frame->kind);
    EXPECT_EQ(262'144u, frame->body.size());
    EXPECT_EQ(begin->id, frame->id);
    received += frame->text();
  }
  EXPECT_EQ(std::string(data.begin(), data.end()), received);
  headset.send(Kind::packResult, begin->id, R"({"ok":true})");
  std::vector<std::string> reports;
  for (int i = 0; i < 5; ++i) reports.push_back(text(*appPeer->nextOf(Kind::packResult, 10000ms)));
  EXPECT_EQ((std::vector<std::string>{R"({"bytes":3145728,"sent":0,"transfer":3})",
                                      R"({"bytes":3145728,"sent":1048576,"transfer":3})",
                                      R"({"bytes":3145728,"sent":2097152,"transfer":3})",
                                      R"({"bytes":3145728,"sent":3145728,"transfer":3})", R"({"ok":true,"transfer":3})"}),
            reports);

  // The headset leaves in the middle of the next one.
  Bytes big(8'000'000, 1);
  appPeer->send(Kind::packBegin, 4, nlohmann::json{{"name", "big"}, {"bytes", big.size()}, {"sha256", sha256Hex(big)}});
  for (size_t at = 0; at < big.size(); at += 262'144)
    appPeer->send(Kind::packChunk, 4, Bytes(big.begin() + at, big.begin() + std::min(big.size(), at + 262'144)));
  appPeer->send(Kind::packEnd, 4);
  ASSERT_TRUE(headset.wait(Kind::packChunk, 10s));
  headset.link.disconnect();
  std::string last;
  for (int i = 0; i < 12; ++i) {
    auto frame = appPeer->nextOf(Kind::packResult, 10000ms);
    ASSERT_TRUE(frame);
    last = text(*frame);
    if (last.find("\"ok\"") != std::string::npos) break;
  }
  EXPECT_EQ(R"({"error":"The Quest disconnected while receiving big. Try again once it reconnects.","ok":false,"transfer":4})",
            last);
}

namespace {

const std::vector<std::string> kPhrases = {"open the terminal window", "show me the weather today"};

// Streams a spoken phrase as one utterance and returns its transcripts up to the one with "done".
template <class Headset>
std::vector<nlohmann::json> dictate(Headset& headset, uint32_t id, const std::vector<uint8_t>& audio) {
  headset.send(Kind::speechStart, id, R"({"encoding":"pcm_s16le","sampleRate":16000,"channels":1})");
  for (size_t at = 0; at < audio.size(); at += 3200)
    headset.send(Kind::speechAudio, id,
                 std::string_view(reinterpret_cast<const char*>(audio.data()) + at, std::min<size_t>(3200, audio.size() - at)));
  headset.send(Kind::speechFinish, id);
  std::vector<nlohmann::json> transcripts;
  while (auto frame = headset.wait(Kind::speechTranscript, 20s)) {
    EXPECT_EQ(id, frame->id);
    transcripts.push_back(nlohmann::json::parse(frame->text()));
    if (transcripts.back()["done"] == true) break;
  }
  return transcripts;
}

}  // namespace

TEST_F(RealService, HeadsetDictationThroughTheRelay) {
  std::string grammar = dir.path() + "/phrases.gram", wav = dir.path() + "/phrase.wav";
  ombrel::testing::writeGrammar(grammar, kPhrases);
  ASSERT_TRUE(ombrel::testing::speakToWav(kPhrases[0], wav));
  start({{"OMBREL_SPEECH_GRAMMAR", grammar}});
  ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 30s)) << service->stderrText();

  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({})");
  auto welcome = headset.wait(Kind::welcome);
  ASSERT_TRUE(welcome);
  auto body = nlohmann::json::parse(welcome->text());
  EXPECT_EQ(true, body["ready"]);
  EXPECT_EQ("en-US", body["locale"]);

  auto transcripts = dictate(headset, 11, ombrel::testing::wavSamples(wav));
  ASSERT_FALSE(transcripts.empty()) << service->stderrText();
  EXPECT_EQ(kPhrases[0], transcripts.back()["final"]);
  EXPECT_EQ("", transcripts.back()["volatile"]);
  EXPECT_EQ(true, transcripts.back()["done"]);
  bool live = false;
  for (size_t i = 0; i + 1 < transcripts.size(); ++i) live = live || !transcripts[i]["volatile"].get<std::string>().empty();
  EXPECT_TRUE(live) << "no volatile text before the final one";
  EXPECT_TRUE(service->waitForStderr(": utterance 11 started (Pocketsphinx)"));

  struct Refused {
    std::string start, message;
  } refused[] = {
      {R"({"sampleRate":7999})", "unsupported audio: 7999.0 Hz, 1 channels"},
      {R"({"sampleRate":16000,"channels":3})", "unsupported audio: 16000.0 Hz, 3 channels"},
      {R"({"encoding":"f32le"})", "unsupported encoding f32le"},
  };
  uint32_t id = 20;
  for (const auto& r : refused) {
    headset.send(Kind::speechStart, ++id, r.start);
    auto error = headset.wait(Kind::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(id, error->id);
    EXPECT_EQ(r.message, nlohmann::json::parse(error->text())["message"]);
  }
}

TEST_F(RealService, DesktopAppDownloadsSelectsAndDeletesAModel) {
  std::string grammar = dir.path() + "/phrases.gram", wav = dir.path() + "/phrase.wav";
  ombrel::testing::writeGrammar(grammar, kPhrases);
  ASSERT_TRUE(ombrel::testing::speakToWav(kPhrases[1], wav));
  ombrel::testing::FakeModelHub hub(dir.path() + "/hub");
  hub.publish("parakeet-ultra", kPhrases);
  hub.publish("bark-3-clean", kPhrases);
  hub.corrupt("bark-3-clean", "words.dict");
  std::map<std::string, std::string> env = {{"OMBREL_SPEECH_GRAMMAR", grammar},
                                            {"OMBREL_SPEECH_MODEL_HUB", hub.serve()},
                                            {"OMBREL_SPEECH_CONFIG_FILE", dir.path() + "/speech-config.json"}};
  start(env);
  auto findModel = [](const nlohmann::json& status, const std::string& id) {
    for (const auto& m : status["models"])
      if (m["id"] == id) return m;
    return nlohmann::json();
  };
  auto statusUntil = [&](Peer& peer, const std::function<bool(const nlohmann::json&)>& done) {
    while (auto frame = peer.nextOf(Kind::speechStatus, 60s)) {
      auto status = nlohmann::json::parse(text(*frame));
      if (done(status)) return status;
    }
    return nlohmann::json();
  };

  auto appPeer = app();
  appPeer->send(Kind::speechAction, 3, R"({"action":"download_model","model":"parakeet-ultra"})");
  bool sawDownloading = false;
  auto ready = statusUntil(*appPeer, [&](const nlohmann::json& s) {
    sawDownloading = sawDownloading || findModel(s, "parakeet-ultra")["downloading"] == true;
    return s["active_model"] == "parakeet-ultra" && s["loaded_model"] == "parakeet-ultra";
  });
  ASSERT_FALSE(ready.is_null()) << service->stderrText();
  EXPECT_TRUE(sawDownloading);
  EXPECT_EQ("ready", findModel(ready, "parakeet-ultra")["phase"]);

  // A restart keeps it: active, loaded again, and it transcribes headset dictation.
  service->signal(SIGTERM);
  ASSERT_EQ(0, service->waitExit());
  start(env);
  appPeer = app();
  ASSERT_FALSE(statusUntil(*appPeer, [](const nlohmann::json& s) { return s["loaded_model"] == "parakeet-ultra"; }).is_null());
  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({})");
  auto welcome = headset.wait(Kind::welcome);
  ASSERT_TRUE(welcome);
  EXPECT_EQ("Parakeet Ultra", nlohmann::json::parse(welcome->text())["speech_model_name"]);
  auto transcripts = dictate(headset, 5, ombrel::testing::wavSamples(wav));
  ASSERT_FALSE(transcripts.empty());
  EXPECT_EQ(kPhrases[1], transcripts.back()["final"]);
  EXPECT_TRUE(service->waitForStderr(": utterance 5 started (Parakeet Ultra)"));
  EXPECT_TRUE(service->waitForStderr("utterance 5: Parakeet Ultra transcribed "));

  // Wrong bytes: reported, nothing selected, the loaded model stays.
  appPeer->send(Kind::speechAction, 4, R"({"action":"download_model","model":"bark-3-clean"})");
  auto failed = statusUntil(*appPeer, [&](const nlohmann::json& s) { return findModel(s, "bark-3-clean")["phase"] == "failed"; });
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ("checksum mismatch for words.dict", findModel(failed, "bark-3-clean")["error"]);
  EXPECT_EQ("parakeet-ultra", failed["active_model"]);
  EXPECT_EQ("parakeet-ultra", failed["loaded_model"]);

  // Deleting the active model falls back to the built-in one.
  appPeer->send(Kind::desktopSettingsRequest, 9, R"({"operation":"speech_model","args":{"action":"delete_model","model":"parakeet-ultra"}})");
  auto reply = appPeer->nextOf(Kind::desktopSettingsReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(R"({"value":null})", text(*reply));
  auto after = statusUntil(*appPeer, [](const nlohmann::json& s) { return s["active_model"] == "apple-speech"; });
  ASSERT_FALSE(after.is_null());
  EXPECT_EQ("available", findModel(after, "parakeet-ultra")["phase"]);
}
