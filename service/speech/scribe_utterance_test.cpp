// The ElevenLabs realtime recognizer against a fake realtime service on
// 127.0.0.1: the session address, how audio is sliced, partial and committed
// text, failures, and the on-device recognizer taking over a dropped session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "service/speech/eleven_labs.hpp"
#include "service/speech/scribe_utterance.hpp"
#include "service/speech/speech_test_support.hpp"
#include "service/speech/system_utterance.hpp"
#include "tests/fake-scribe/fake_scribe_server.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::speech {

bool operator==(const UtteranceUpdate& a, const UtteranceUpdate& b) {
  return a.final == b.final && a.volatileText == b.volatileText && a.done == b.done;
}
std::ostream& operator<<(std::ostream& out, const UtteranceUpdate& u) {
  return out << "{" << u.final << "|" << u.volatileText << "|" << u.done << "}";
}

namespace {

using ombrel::testing::eventually;
using testing::Recorder;
using testing::run;
using tests::FakeScribeServer;
using Json = nlohmann::json;

constexpr const char* kKey = "scribe-test-key-5d1f";
const std::string kPath = "/v1/speech-to-text/realtime";


class Scribe : public testing::SpokenPhrases {
 protected:
  void SetUp() override {
    SpokenPhrases::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("ELEVENLABS_API_KEY", kKey, 1);
    fresh();
  }
  // A new service with a clean record (and the script given).
  void fresh(FakeScribeServer::Script script = {}) {
    server.reset();
    server = std::make_unique<FakeScribeServer>();
    server->setScript(std::move(script));
    ::setenv("OMBREL_ELEVENLABS_API_BASE", server->base().c_str(), 1);
    {
      std::lock_guard guard(recorder.lock);
      recorder.updates.clear();
    }
    std::lock_guard guard(errorLock);
    errors.clear();
  }
  void TearDown() override {
    ::unsetenv("ELEVENLABS_API_KEY");
    ::unsetenv("OMBREL_ELEVENLABS_API_BASE");
    SpokenPhrases::TearDown();
  }

  std::shared_ptr<SpeechUtterance> start(std::shared_ptr<SpeechEngine> engine = nullptr, int channels = 1) {
    return run(startAutomaticUtterance(7, 16000, channels, "en-US", engine, false, recorder.callback(),
                                       [this](const std::string& message) {
                                         std::lock_guard guard(errorLock);
                                         errors.push_back(message);
                                       }));
  }
  std::vector<std::string> takenErrors() {
    std::lock_guard guard(errorLock);
    return errors;
  }
  std::shared_ptr<SpeechEngine> preparedEngine() {
    auto engine = SpeechEngine::make("en-US");
    engine->prepare();
    return engine;
  }
  std::vector<FakeScribeServer::Chunk> chunks() {
    auto sessions = server->sessions();
    return sessions.empty() ? std::vector<FakeScribeServer::Chunk>{} : sessions[0].chunks;
  }

  std::unique_ptr<FakeScribeServer> server;
  Recorder recorder;
  std::mutex errorLock;
  std::vector<std::string> errors;
};

TEST(ElevenLabsAddress, QueryInOrderAndOnlySecureOrLoopbackBases) {
  ::setenv("OMBREL_ELEVENLABS_API_BASE", "wss://speech.example.com", 1);
  auto url = ElevenLabs::sessionURL(16000, std::string("en"));
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->secure);
  EXPECT_EQ("speech.example.com", url->host);
  EXPECT_EQ("443", url->port);
  std::string prefix = kPath +
                       "?model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual&no_verbatim=true"
                       "&language_code=en&keyterms=Claude&keyterms=Claude%20Code&keyterms=Anthropic&";
  EXPECT_EQ(prefix, url->target.substr(0, prefix.size()));
  EXPECT_TRUE(url->target.ends_with("&keyterms=CLAUDE.md&keyterms=package.json")) << url->target;
  EXPECT_EQ(33u, ElevenLabs::keyterms().size());
  size_t terms = 0;
  for (size_t at = url->target.find("keyterms="); at != std::string::npos; at = url->target.find("keyterms=", at + 1))
    ++terms;
  EXPECT_EQ(33u, terms);
  EXPECT_EQ(std::string::npos, ElevenLabs::sessionURL(8000, std::nullopt)->target.find("language_code"));

  // A refused base is logged with its reason, once, and never with what it holds.
  const std::string plain = "(it must be wss, or ws to 127.0.0.1 only)";
  const std::string account = "(it holds a user name or password)";
  struct Case {
    std::string base;
    bool made;
    std::string logged;  // the reason, when said now
  } cases[] = {{"ws://127.0.0.1:9000", true, ""},
               {"wss://127.0.0.1", true, ""},
               {"ws://example.com", false, plain},
               {"ws://localhost:9000", false, ""},  // said already
               {"http://127.0.0.1:9", false, ""},
               {"wss://user:secret-4f1@example.com", false, account},
               {"wss://only-user@example.com", false, ""},
               {"no address at all", false, "(it is not an address)"}};
  for (const auto& c : cases) {
    ::setenv("OMBREL_ELEVENLABS_API_BASE", c.base.c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.made, ElevenLabs::sessionURL(16000, std::nullopt).has_value()) << c.base;
    std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.logged.empty()) {
      EXPECT_EQ("", logged) << c.base;
    } else {
      EXPECT_NE(std::string::npos, logged.find("speech: OMBREL_ELEVENLABS_API_BASE is refused " + c.logged +
                                               "; ElevenLabs is not used"))
          << logged;
      EXPECT_EQ(1, std::count(logged.begin(), logged.end(), '\n')) << logged;
    }
    EXPECT_EQ(std::string::npos, logged.find("secret-4f1")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("example.com")) << logged;
  }
  ::unsetenv("OMBREL_ELEVENLABS_API_BASE");
  EXPECT_EQ("wss", ElevenLabs::base().substr(0, 3));

  EXPECT_EQ(std::optional<std::string>("en"), ElevenLabs::language("en-US"));
  EXPECT_EQ(std::optional<std::string>("de"), ElevenLabs::language("de_DE"));
  EXPECT_EQ(std::optional<std::string>("fr"), ElevenLabs::language("fr"));
  EXPECT_EQ(std::nullopt, ElevenLabs::language(""));
  EXPECT_EQ(std::nullopt, ElevenLabs::language("419"));
}

// Audio goes out once 100 ms is buffered, in slices of at most one second; the
// commit flag rides on the last slice that `finish` sends.
TEST_F(Scribe, SlicesAudioAndTurnsTranscriptsIntoUpdates) {
  struct Case {
    std::vector<size_t> pieces;
    std::vector<size_t> slices;  // sizes the service gets, the commit slice last
  } cases[] = {
      {{10000}, {10000, 0}},
      {{40000}, {32000, 8000, 0}},
      {{3000}, {3000}},
      {{3000, 3000}, {6000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    fresh();
    auto utterance = start();
    ASSERT_TRUE(std::dynamic_pointer_cast<ScribeUtterance>(utterance));
    std::vector<uint8_t> fed;
    for (size_t size : c.pieces) {
      std::vector<uint8_t> piece(size);
      for (size_t i = 0; i < size; ++i) piece[i] = static_cast<uint8_t>(fed.size() + i);
      fed.insert(fed.end(), piece.begin(), piece.end());
      utterance->feed(piece);
    }
    if (c.slices.size() > 1) {
      ASSERT_TRUE(eventually([&] { return chunks().size() == c.slices.size() - 1; })) << chunks().size();
    }
    run(utterance->finish());

    auto got = chunks();
    ASSERT_EQ(c.slices.size(), got.size());
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < got.size(); ++i) {
      const Json& m = got[i].message;
      EXPECT_EQ(c.slices[i], got[i].audio.size()) << i;
      EXPECT_EQ("input_audio_chunk", m["message_type"]);
      EXPECT_EQ(16000, m["sample_rate"]);
      EXPECT_EQ(i + 1 == got.size(), m["commit"].get<bool>()) << i;
      EXPECT_EQ(i == 0, m.contains("previous_text")) << i;
      sent.insert(sent.end(), got[i].audio.begin(), got[i].audio.end());
    }
    EXPECT_EQ(ScribeUtterance::kPreviousText, got[0].message.value("previous_text", ""));
    EXPECT_EQ(fed, sent);

    auto session = server->sessions().at(0);
    EXPECT_EQ(kKey, session.apiKey);
    EXPECT_TRUE(session.target.starts_with(kPath + "?model_id=scribe_v2_realtime&audio_format=pcm_16000&"))
        << session.target;
    EXPECT_NE(std::string::npos, session.target.find("&language_code=en&"));

    // Repeated partials give one update each; the final one folds everything in.
    auto updates = recorder.taken();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ((UtteranceUpdate{"open the terminal window", "", true}), updates.back());
    for (size_t i = 1; i < updates.size(); ++i) EXPECT_FALSE(updates[i] == updates[i - 1]) << i;
    if (c.slices.size() > 1) {
      EXPECT_EQ((UtteranceUpdate{"", "heard 1 chunks", false}), updates.front());
    }
    EXPECT_TRUE(eventually([&] { return server->sessions().at(0).clientCloseCode == 1000; }));
    EXPECT_TRUE(takenErrors().empty());
  }
}

TEST_F(Scribe, SessionOpeningAfterFinishGetsAllAudioWithTheCommit) {
  FakeScribeServer::Script script;
  script.sessionDelay = std::chrono::milliseconds(1500);
  fresh(script);
  auto utterance = start();
  utterance->feed(std::vector<uint8_t>(40000, 1));
  run(utterance->finish());
  auto got = chunks();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(32000u, got[0].audio.size());
  EXPECT_FALSE(got[0].message["commit"].get<bool>());
  EXPECT_EQ(8000u, got[1].audio.size());
  EXPECT_TRUE(got[1].message["commit"].get<bool>());
  EXPECT_EQ((UtteranceUpdate{"open the terminal window", "", true}), recorder.taken().back());
}

TEST_F(Scribe, CommittedWhileStreamingIsAnUpdateWhileFinishingOnlyTheFinal) {
  FakeScribeServer::Script script;
  script.answer = [](const FakeScribeServer::Chunk& chunk, size_t) {
    return std::vector<Json>{{{"message_type", "committed_transcript"},
                              {"text", chunk.message.value("commit", false) ? " terminal window\n" : "open the "}}};
  };
  fresh(script);
  auto utterance = start();
  utterance->feed(std::vector<uint8_t>(10000, 2));
  ASSERT_TRUE(eventually([&] { return !recorder.taken().empty(); }));
  run(utterance->finish());
  EXPECT_EQ((std::vector<UtteranceUpdate>{{"open the", "", false}, {"open the terminal window", "", true}}),
            recorder.taken());
}

TEST_F(Scribe, FinishWithoutAudioIsAnEmptyFinalAndSendsNothing) {
  auto utterance = start();
  run(utterance->finish());
  EXPECT_EQ((std::vector<UtteranceUpdate>{{"", "", true}}), recorder.taken());
  EXPECT_TRUE(chunks().empty());
}

TEST_F(Scribe, CancelClosesTheSessionAndDeliversNothing) {
  auto utterance = start(preparedEngine());
  utterance->feed(std::vector<uint8_t>(10000, 5));
  ASSERT_TRUE(eventually([&] { return !chunks().empty(); }));
  run(utterance->cancel());
  EXPECT_TRUE(eventually([&] { return server->sessions().at(0).clientCloseCode == 1001; }));
  utterance->feed(std::vector<uint8_t>(10000, 5));
  run(utterance->finish());
  for (const auto& update : recorder.taken()) EXPECT_FALSE(update.done);
  EXPECT_EQ(1u, chunks().size());
  EXPECT_TRUE(takenErrors().empty());
}

// Without a recognizer to take over, a failure is an error for the person, or
// the best guess when the service had already sent text while finishing.
TEST_F(Scribe, FailuresWithoutFallbackReportTheReason) {
  using Drop = FakeScribeServer::Drop;
  struct Case {
    std::string name;
    FakeScribeServer::Script script;
    std::string error;  // empty: no error, the best guess is final
  } cases[] = {
      {"refused", {.refuseStatus = 401}, "ElevenLabs speech-to-text failed: HTTP 401"},
      {"error message",
       {.afterStart = {{{"message_type", "auth_error"}, {"error", "invalid key"}}}},
       "ElevenLabs speech-to-text failed: auth_error: invalid key"},
      {"closed", {.dropAfter = 0, .drop = Drop::closeFrame}, "ElevenLabs speech-to-text failed: closed (1011: going down)"},
      {"dropped", {.dropAfter = 0, .drop = Drop::abrupt}, "ElevenLabs speech-to-text failed: "},
      {"closed while finishing",
       {.answer =
            [](const FakeScribeServer::Chunk& chunk, size_t) {
              if (chunk.message.value("commit", false)) return std::vector<Json>{};
              return std::vector<Json>{{{"message_type", "partial_transcript"}, {"text", "heard 1 chunks"}}};
            },
        .dropAfter = 2,
        .drop = Drop::closeFrame},
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A message the recognizer does not know changes nothing.
    c.script.afterStart.insert(c.script.afterStart.begin(), Json{{"message_type", "something_new"}});
    c.script.afterStart.push_back(Json{{"message_type", "warning"}, {"warning", "slow down"}});
    fresh(c.script);
    auto utterance = start();
    utterance->feed(std::vector<uint8_t>(10000, 3));
    if (!c.error.empty()) {
      ASSERT_TRUE(eventually([&] { return !takenErrors().empty(); }));
      run(utterance->finish());
      ASSERT_EQ(1u, takenErrors().size());
      EXPECT_TRUE(takenErrors()[0].starts_with(c.error)) << takenErrors()[0];
      EXPECT_GT(takenErrors()[0].size(), std::string("ElevenLabs speech-to-text failed: ").size());
      for (const auto& update : recorder.taken()) EXPECT_FALSE(update.done);
    } else {
      ASSERT_TRUE(eventually([&] { return !recorder.taken().empty(); }));
      run(utterance->finish());
      EXPECT_TRUE(takenErrors().empty());
      EXPECT_EQ((UtteranceUpdate{"heard 1 chunks", "", true}), recorder.taken().back());
    }
  }
}

// The waits: 5 s for the session, 6 s for the transcript after the commit
// (the partial transcript, when there is one, then stands as the final text).
// The three run side by side to keep the test short.
TEST_F(Scribe, SilentServiceTimesOut) {
  auto silentOnCommit = [](bool partials) {
    return [partials](const FakeScribeServer::Chunk& chunk, size_t) {
      if (!partials || chunk.message.value("commit", false)) return std::vector<Json>{};
      return std::vector<Json>{{{"message_type", "partial_transcript"}, {"text", "open the terminal"}}};
    };
  };
  struct Case {
    std::string name;
    FakeScribeServer::Script script;
    std::string error;
    std::optional<UtteranceUpdate> last;
  } cases[] = {
      {"no session", {.sessionDelay = std::chrono::seconds(20)}, "ElevenLabs speech-to-text failed: no session after 5 s",
       std::nullopt},
      {"no transcript", {.answer = silentOnCommit(false)},
       "ElevenLabs speech-to-text failed: no transcript 6 s after the commit", std::nullopt},
      {"only a partial", {.answer = silentOnCommit(true)}, "", UtteranceUpdate{"open the terminal", "", true}},
  };
  struct Running {
    std::unique_ptr<FakeScribeServer> server = std::make_unique<FakeScribeServer>();
    Recorder recorder;
    std::mutex lock;
    std::vector<std::string> errors;
    std::shared_ptr<SpeechUtterance> utterance;
    std::future<void> finished;
  };
  std::vector<std::unique_ptr<Running>> running;
  for (auto& c : cases) {
    auto r = std::make_unique<Running>();
    r->server->setScript(c.script);
    ::setenv("OMBREL_ELEVENLABS_API_BASE", r->server->base().c_str(), 1);
    auto* raw = r.get();
    r->utterance = run(startAutomaticUtterance(9, 16000, 1, "en-US", nullptr, false, r->recorder.callback(),
                                               [raw](const std::string& message) {
                                                 std::lock_guard guard(raw->lock);
                                                 raw->errors.push_back(message);
                                               }));
    r->utterance->feed(std::vector<uint8_t>(10000, 4));
    if (c.name != "no session") {
      EXPECT_TRUE(eventually([&] { auto s = raw->server->sessions(); return !s.empty() && !s[0].chunks.empty(); }));
    }
    r->finished = boost::asio::co_spawn(platform::workers(), r->utterance->finish(), boost::asio::use_future);
    running.push_back(std::move(r));
  }
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& r = *running[i];
    ASSERT_EQ(std::future_status::ready, r.finished.wait_for(std::chrono::seconds(30)));
    r.finished.get();
    std::lock_guard guard(r.lock);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(r.errors.empty());
    } else {
      EXPECT_EQ(std::vector<std::string>{cases[i].error}, r.errors);
    }
    auto updates = r.recorder.taken();
    if (cases[i].last) {
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(*cases[i].last, updates.back());
    } else {
      for (const auto& update : updates) EXPECT_FALSE(update.done);
    }
  }
}

// A dropped session hands the utterance to the on-device recognizer, which
// hears everything again and delivers the final text.
TEST_F(Scribe, OnDeviceRecognizerTakesOverADroppedSession) {
  auto engine = preparedEngine();
  auto audio = spoken("show me the weather today");
  using Drop = FakeScribeServer::Drop;
  struct Case {
    Drop drop;
    size_t after;
  } cases[] = {{Drop::closeFrame, 2}, {Drop::abrupt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    fresh({.dropAfter = c.after, .drop = c.drop});
    auto utterance = start(engine);
    ASSERT_TRUE(std::dynamic_pointer_cast<ScribeUtterance>(utterance));
    testing::feedInPieces(*utterance, audio, 3200);
    ASSERT_TRUE(eventually([&] { auto s = server->sessions(); return !s.empty() && s[0].ended; }));
    run(utterance->finish());
    auto updates = recorder.taken();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ((UtteranceUpdate{"show me the weather today", "", true}), updates.back());
    EXPECT_TRUE(takenErrors().empty());
  }
}

TEST_F(Scribe, BeyondTheReplayLimitAFailureIsAnErrorNotATakeover) {
  auto engine = preparedEngine();
  // The byte after 6 MiB drops the replay copy; the service goes away once
  // that byte has reached it (in a slice of its own when the session was open
  // before the audio came, else in the last slice of the held audio).
  fresh({.dropPastAudioBytes = ScribeUtterance::kMaxHeardBytes, .drop = FakeScribeServer::Drop::closeFrame});
  auto utterance = start(engine);
  utterance->feed(std::vector<uint8_t>(ScribeUtterance::kMaxHeardBytes, 0));
  utterance->feed(std::vector<uint8_t>(1, 0));
  utterance->feed(std::vector<uint8_t>(3200, 0));
  ASSERT_TRUE(eventually([&] { return !takenErrors().empty(); }));
  EXPECT_EQ("ElevenLabs speech-to-text failed: closed (1011: going down)", takenErrors()[0]);
  run(utterance->finish());
  for (const auto& update : recorder.taken()) EXPECT_FALSE(update.done);
}

TEST_F(Scribe, WhichRecognizerServes) {
  auto engine = preparedEngine();
  auto first = start(engine);
  EXPECT_TRUE(std::dynamic_pointer_cast<ScribeUtterance>(first));
  run(first->cancel());
  // Stereo audio is not for the service.
  EXPECT_TRUE(std::dynamic_pointer_cast<Utterance>(start(engine, 2)));
  ::unsetenv("ELEVENLABS_API_KEY");
  EXPECT_TRUE(std::dynamic_pointer_cast<Utterance>(start(engine)));
  EXPECT_THROW(start(nullptr), SpeechError);
  // The key may come from its file as well.
  std::filesystem::create_directories(dir.path() + "/.config/ombrel");
  std::ofstream(dir.path() + "/.config/ombrel/elevenlabs-api-key") << "  file-key\t\nsecond line\n";
  auto utterance = start(nullptr);
  ASSERT_TRUE(std::dynamic_pointer_cast<ScribeUtterance>(utterance));
  // (The first utterance, cancelled at once, may never have reached the service.)
  EXPECT_TRUE(eventually([&] {
    auto sessions = server->sessions();
    return !sessions.empty() && sessions.back().apiKey == "file-key";
  }));
  run(utterance->cancel());
}

}  // namespace
}  // namespace ombrel::speech
