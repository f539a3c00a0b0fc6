// The speech road of the real service program as unlucky and hostile local
// clients use it: every format and bad start, cancels at every moment of an
// utterance (while it records, while it finishes a long backlog, by a new
// start, by a closed connection), two clients at once and a flood of audio.
// Afterwards the process runs and answers a new client.
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "tests/support/real_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_usage.hpp"
#include "tests/support/spoken_phrases.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;
using ombrel::testing::eventually;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kPhrases = {"open the terminal window", "show me the weather today"};

class SpeechService : public RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    grammar = dir.path() + "/phrases.gram";
    ombrel::testing::writeGrammar(grammar, kPhrases);
    std::map<std::string, std::string> environment{{"ELEVENLABS_API_KEY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    if (expectsPhrases()) environment["OMBREL_SPEECH_GRAMMAR"] = grammar;
    // The service's size is its own, without AddressSanitizer's quarantine.
    if (measuresMemory()) environment["ASAN_OPTIONS"] = ombrel::testing::asanOptionsWithoutQuarantine();
    start(environment);
    ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 60s)) << service->stderrText();
  }
  // The built-in recognizer expects the phrases (a grammar), else it hears
  // with its general language model, as for every user.
  virtual bool expectsPhrases() const { return true; }
  virtual bool measuresMemory() const { return false; }

  // 16-bit PCM of a phrase at that rate and channel count.
  std::vector<uint8_t> audio(const std::string& phrase, int rate = 16000, int channels = 1) {
    std::string path = dir.path() + "/" + std::to_string(std::hash<std::string>()(phrase)) + "-" +
                       std::to_string(rate) + "-" + std::to_string(channels) + ".wav";
    if (!std::filesystem::exists(path)) { EXPECT_TRUE(ombrel::testing::speakToWav(phrase, path, rate, channels)); }
    return ombrel::testing::wavSamples(path);
  }
  // At least `seconds` of 16 kHz mono speech: the phrases again and again.
  std::vector<uint8_t> longAudio(double seconds) {
    std::vector<uint8_t> all;
    for (size_t i = 0; all.size() < static_cast<size_t>(seconds * 32000); ++i) {
      auto piece = audio(kPhrases[i % kPhrases.size()]);
      all.insert(all.end(), piece.begin(), piece.end());
      all.insert(all.end(), 16000, 0);  // half a second of silence
    }
    return all;
  }

  // A local client of the main port past its welcome.
  std::unique_ptr<Peer> client() {
    auto peer = std::make_unique<Peer>(mainPort);
    peer->hello(nlohmann::json::object());
    EXPECT_TRUE(peer->nextOf(Kind::welcome, 10s)) << service->stderrText();
    return peer;
  }
  static void feed(Peer& peer, uint32_t id, const std::vector<uint8_t>& bytes, size_t piece,
                   std::chrono::milliseconds pause = 0ms) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      peer.send(Kind::speechAudio, id, Bytes(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + piece))));
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
  }
  // The transcripts of `id` up to its last one; frames of other ids or kinds are skipped.
  std::optional<nlohmann::json> finalOf(Peer& peer, uint32_t id, std::chrono::milliseconds timeout = 120s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = peer.nextOf(Kind::speechTranscript, left);
      if (!frame) return std::nullopt;
      auto body = json(*frame);
      if (frame->id == id && body["done"] == true) return body;
    }
  }
  // The message of the next error frame, with its id.
  std::optional<std::pair<uint32_t, std::string>> errorOf(Peer& peer, std::chrono::milliseconds timeout = 10s) {
    auto frame = peer.nextOf(Kind::error, timeout);
    if (!frame) return std::nullopt;
    return std::make_pair(frame->id, json(*frame)["message"].get<std::string>());
  }

  // The process runs and a new client gets its welcome.
  void expectAlive() {
    EXPECT_EQ(std::nullopt, service->waitExit(0ms)) << service->stderrText();
    client();
  }

  std::string grammar;
};

TEST_F(SpeechService, EveryFormatAndEveryBadStartLeaveTheServiceServing) {
  auto peer = client();
  // Formats the recognizer takes, paced like a headset and all at once.
  struct Format {
    int rate, channels;
    std::chrono::milliseconds pause;
  } formats[] = {{16000, 1, 20ms}, {16000, 1, 0ms}, {44100, 2, 0ms}, {8000, 1, 0ms}, {48000, 1, 0ms}};
  uint32_t id = 1;
  for (const auto& f : formats) {
    SCOPED_TRACE(std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " channels");
    peer->send(Kind::speechStart, id, nlohmann::json{{"sampleRate", f.rate}, {"channels", f.channels}});
    feed(*peer, id, audio(kPhrases[1], f.rate, f.channels), size_t(f.rate) * f.channels / 5, f.pause);
    peer->send(Kind::speechFinish, id);
    auto last = finalOf(*peer, id);
    ASSERT_TRUE(last) << service->stderrText();
    if (f.rate == 16000) { EXPECT_EQ(kPhrases[1], (*last)["final"]); }
    ++id;
  }

  // Bad starts: an error with the start's id, or the defaults where a value is not a number.
  struct Start {
    std::string body;
    std::string error;  // empty: the start is taken with its defaults
  } starts[] = {
      {R"({"sampleRate":7999})", "unsupported audio: 7999.0 Hz, 1 channels"},
      {R"({"channels":3})", "unsupported audio: 16000.0 Hz, 3 channels"},
      {R"({"sampleRate":96000})", "unsupported audio: 96000.0 Hz, 1 channels"},
      {R"({"sampleRate":48000.5})", "unsupported audio: 48000.5 Hz, 1 channels"},
      {R"({"sampleRate":1e300})", "unsupported audio: 1"},
      {R"({"channels":1e300})", "unsupported audio: 16000.0 Hz, 1e+300 channels"},
      {R"({"channels":1099511627776})", "unsupported audio: 16000.0 Hz, 1099511627776 channels"},
      {R"({"channels":-4294967297.5,"sampleRate":7999})", "unsupported audio: 7999.0 Hz, -4294967297 channels"},
      {R"({"encoding":"f32le"})", "unsupported encoding f32le"},
      {R"({"sampleRate":"16000","channels":"2"})", ""},
      {"raw text, not JSON", ""},
      {"[16000, 1]", ""},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.body);
    peer->send(Kind::speechStart, id, s.body.c_str());
    if (s.error.empty()) {
      peer->send(Kind::speechFinish, id);
      auto last = finalOf(*peer, id, 30s);
      ASSERT_TRUE(last) << service->stderrText();
      EXPECT_EQ("", (*last)["final"]);
    } else {
      auto error = errorOf(*peer);
      ASSERT_TRUE(error) << service->stderrText();
      EXPECT_EQ(id, error->first);
      EXPECT_EQ(0u, error->second.rfind(s.error, 0)) << error->second;
      if (s.error.find(" channels") != std::string::npos) { EXPECT_EQ(s.error, error->second); }
    }
    ++id;
  }
  expectAlive();
}

// Cancels at every moment of an utterance, its finish with a long backlog
// included, then the issue's flood and a client that goes away mid-utterance.
TEST_F(SpeechService, CancelsFinishesAndFloodsInAnyOrderLeaveTheServiceServing) {
  auto peer = client();
  auto phrase = audio(kPhrases[0]);

  // No audio at all: an empty final text.
  peer->send(Kind::speechStart, 1, "{}");
  peer->send(Kind::speechFinish, 1);
  auto empty = finalOf(*peer, 1, 30s);
  ASSERT_TRUE(empty) << service->stderrText();
  EXPECT_EQ("", (*empty)["final"]);

  // Cancelled while recording; its later audio and finish are dropped.
  peer->send(Kind::speechStart, 2, "{}");
  feed(*peer, 2, phrase, 3200);
  peer->send(Kind::speechCancel, 2);
  feed(*peer, 2, phrase, 3200);
  peer->send(Kind::speechFinish, 2);
  // A second start while the first records replaces it.
  peer->send(Kind::speechStart, 3, "{}");
  feed(*peer, 3, phrase, 3200);
  peer->send(Kind::speechStart, 4, "{}");
  feed(*peer, 3, phrase, 3200);
  feed(*peer, 4, phrase, 3200);
  // Frames for ids that are neither current nor finishing.
  for (uint32_t other : {3u, 99u}) {
    peer->send(Kind::speechAudio, other, Bytes(3200, 1));
    peer->send(Kind::speechFinish, other);
    peer->send(Kind::speechCancel, other);
  }
  peer->send(Kind::speechFinish, 4);
  auto fourth = finalOf(*peer, 4);
  ASSERT_TRUE(fourth) << service->stderrText();
  EXPECT_EQ(kPhrases[0], (*fourth)["final"]) << service->stderrText();
  EXPECT_TRUE(service->waitForStderr(": utterance 2 cancelled"));

  // A long utterance fed in one-second pieces, finished, and cancelled while
  // its backlog is decoded: after a moment, at once, by a new start, and by
  // the connection closing.
  auto backlog = longAudio(38);
  struct Ending {
    std::string name;
    std::chrono::milliseconds after;
    Kind how;  // speechCancel, speechStart, or hello for a closed connection
  } endings[] = {{"cancel after 0.3 s", 300ms, Kind::speechCancel},
                 {"cancel at once", 0ms, Kind::speechCancel},
                 {"new start", 100ms, Kind::speechStart},
                 {"connection closed", 300ms, Kind::hello}};
  uint32_t id = 10;
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto own = client();
    own->send(Kind::speechStart, id, "{}");
    feed(*own, id, backlog, 32000);
    own->send(Kind::speechFinish, id);
    if (e.after.count()) std::this_thread::sleep_for(e.after);
    if (e.how == Kind::speechCancel) {
      own->send(Kind::speechCancel, id);
      EXPECT_TRUE(service->waitForStderr(": finishing utterance " + std::to_string(id) + " cancelled", 60s))
          << service->stderrText();
    } else if (e.how == Kind::speechStart) {
      own->send(Kind::speechStart, id + 1, "{}");
      feed(*own, id + 1, phrase, 3200);
      own->send(Kind::speechFinish, id + 1);
      auto next = finalOf(*own, id + 1);
      ASSERT_TRUE(next) << service->stderrText();
      EXPECT_EQ(kPhrases[0], (*next)["final"]);
    } else {
      own->close();
    }
    expectAlive();
    id += 2;
  }

  // Two clients dictating at once each get their own text.
  auto second = client();
  peer->send(Kind::speechStart, 30, "{}");
  second->send(Kind::speechStart, 31, "{}");
  auto other = audio(kPhrases[1]);
  auto piece = [](const Bytes& all, size_t at) {
    return Bytes(all.begin() + long(std::min(all.size(), at)), all.begin() + long(std::min(all.size(), at + 3200)));
  };
  for (size_t at = 0; at < std::max(phrase.size(), other.size()); at += 3200) {
    if (at < phrase.size()) peer->send(Kind::speechAudio, 30, piece(phrase, at));
    if (at < other.size()) second->send(Kind::speechAudio, 31, piece(other, at));
  }
  peer->send(Kind::speechFinish, 30);
  second->send(Kind::speechFinish, 31);
  auto first = finalOf(*peer, 30);
  auto theirs = finalOf(*second, 31);
  ASSERT_TRUE(first && theirs) << service->stderrText();
  EXPECT_EQ(kPhrases[0], (*first)["final"]);
  EXPECT_EQ(kPhrases[1], (*theirs)["final"]);

  // 114 s of audio at once: the recognizer drops what it cannot keep up with.
  peer->send(Kind::speechStart, 40, "{}");
  feed(*peer, 40, longAudio(114), 32000);
  EXPECT_TRUE(service->waitForStderr("utterance 40: recognizer behind, dropping audio", 30s)) << service->stderrText();
  peer->send(Kind::speechFinish, 40);
  // The client goes away in the middle of the next utterance.
  peer->send(Kind::speechStart, 41, "{}");
  feed(*peer, 41, longAudio(20), 32000);
  peer->close();
  expectAlive();
}

// A cancel while an utterance finishes a long backlog stops its recognition
// at once: no transcript of it comes after the cancel (a refused start sent
// right after the cancel marks where the cancel was done, frames being handled
// in order), it is not said to have finished, and what it held goes back: after
// twelve such cancels the service is about as large as it was idle. With the
// general language model, whose decoders are large and slow.
class GeneralModelService : public SpeechService {
 protected:
  bool expectsPhrases() const override { return false; }
  bool measuresMemory() const override { return true; }
};

TEST_F(GeneralModelService, ACancelWhileFinishingStopsTheRecognitionAndGivesItsMemoryBack) {
  auto peer = client();
  std::set<uint32_t> cancelled;
  size_t stray = 0;
  // The next frame of `kind` with `id`; transcripts of cancelled utterances are counted on the way.
  auto until = [&](Kind kind, uint32_t id, bool done) -> bool {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = peer->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!frame) return false;
      if (frame->kind == rawValue(Kind::speechTranscript) && cancelled.count(frame->id)) ++stray;
      if (frame->kind != rawValue(kind) || frame->id != id) continue;
      if (!done || json(*frame)["done"] == true) return true;
    }
    return false;
  };
  auto phrase = audio(kPhrases[0]);
  peer->send(Kind::speechStart, 1, "{}");
  feed(*peer, 1, phrase, 3200);
  peer->send(Kind::speechFinish, 1);
  ASSERT_TRUE(until(Kind::speechTranscript, 1, true)) << service->stderrText();
  long idle = ombrel::testing::residentKiB(service->pid());

  auto backlog = longAudio(38);
  for (uint32_t id = 100; id < 112; ++id) {
    peer->send(Kind::speechStart, id, "{}");
    feed(*peer, id, backlog, 32000);
    peer->send(Kind::speechFinish, id);
    // Decoding the backlog has begun.
    ASSERT_TRUE(until(Kind::speechTranscript, id, false)) << service->stderrText();
    peer->send(Kind::speechCancel, id);
    peer->send(Kind::speechStart, id + 1000, R"({"encoding":"f32le"})");
    ASSERT_TRUE(until(Kind::error, id + 1000, false)) << service->stderrText();
    cancelled.insert(id);
  }
  long afterCancels = ombrel::testing::residentKiB(service->pid());
  // Another utterance is heard as well as before, and meanwhile nothing of the cancelled ones comes.
  peer->send(Kind::speechStart, 2, "{}");
  feed(*peer, 2, phrase, 3200);
  peer->send(Kind::speechFinish, 2);
  ASSERT_TRUE(until(Kind::speechTranscript, 2, true)) << service->stderrText();
  EXPECT_EQ(0u, stray);
  auto log = service->stderrText();
  for (uint32_t id : cancelled) {
    EXPECT_NE(std::string::npos, log.find(": finishing utterance " + std::to_string(id) + " cancelled")) << id;
    EXPECT_EQ(std::string::npos, log.find(": utterance " + std::to_string(id) + " finished")) << id;
  }
  // Each cancelled utterance that kept its decoder held about 65 MB more. The
  // address sanitizer keeps freed memory a while (its quarantine).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kAllowedKiB = 160 * 1024;
#else
  constexpr long kAllowedKiB = 30 * 1024;
#endif
  EXPECT_LT(afterCancels - idle, kAllowedKiB) << idle << " KiB idle, " << afterCancels << " KiB after the cancels";
}

// Many local clients at once each start an utterance, send 1 to 20 s of
// audio at once and cancel it, round after round, 8 and then 32 of them:
// while they run the service holds no more than a few decoders, and after
// every round it is back near its idle size, with no growth from round to
// round. Each decoder of the general model holds about 90 MB; every one of
// them stayed, and the holes they left grew, round after round (8 at once:
// 640, 726, 825 MB from 162 MB idle).
TEST_F(GeneralModelService, ConcurrentUtterancesStayBoundedAndGiveTheirMemoryBackRoundAfterRound) {
  pid_t pid = service->pid();
  {
    // The engine's decoder has heard an utterance before the idle figure.
    auto peer = client();
    peer->send(Kind::speechStart, 1, "{}");
    feed(*peer, 1, audio(kPhrases[0]), 3200);
    peer->send(Kind::speechFinish, 1);
    ASSERT_TRUE(finalOf(*peer, 1)) << service->stderrText();
  }
  const long idle = ombrel::testing::residentKiB(pid);
  const auto backlog = longAudio(20);
  // Four decoders at most, about 90 MB each. AddressSanitizer's allocator
  // keeps more of what was freed, in its own heaps (which neither the
  // system's allocator settings nor its trimming reach).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kRunningKiB = 1200 * 1024;
  constexpr long kSettledKiB = 256 * 1024;
#else
  constexpr long kRunningKiB = 600 * 1024;
  constexpr long kSettledKiB = 64 * 1024;
#endif
  std::mt19937 random(56);
  uint32_t id = 100;
  for (int clients : {8, 32}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(clients) + " clients, round " + std::to_string(round));
      std::vector<std::unique_ptr<Peer>> peers;
      std::vector<size_t> lengths;
      for (int i = 0; i < clients; ++i) {
        peers.push_back(client());
        lengths.push_back(size_t(std::uniform_real_distribution<double>(1, 20)(random) * 16000) * 2);
      }
      std::atomic<bool> running{true};
      std::atomic<long> peak{0};
      std::thread watch([&] {
        while (running) {
          peak = std::max(peak.load(), ombrel::testing::residentKiB(pid));
          std::this_thread::sleep_for(20ms);
        }
      });
      std::vector<std::thread> sending;
      for (int i = 0; i < clients; ++i) {
        sending.emplace_back([&, i, uid = id + uint32_t(i)] {
          peers[size_t(i)]->send(Kind::speechStart, uid, "{}");
          feed(*peers[size_t(i)], uid, Bytes(backlog.begin(), backlog.begin() + long(lengths[size_t(i)])), 3200);
          peers[size_t(i)]->send(Kind::speechCancel, uid);
        });
      }
      for (auto& t : sending) t.join();
      for (int i = 0; i < clients; ++i) {
        EXPECT_TRUE(service->waitForStderr(": utterance " + std::to_string(id + uint32_t(i)) + " cancelled", 60s))
            << service->stderrText();
      }
      running = false;
      watch.join();
      peers.clear();
      id += uint32_t(clients);
      EXPECT_LT(peak - idle, kRunningKiB) << idle << " KiB idle, " << peak << " KiB at the most";
      long settled = 0;
      EXPECT_TRUE(eventually(
          [&] {
            settled = ombrel::testing::residentKiB(pid);
            return settled - idle < kSettledKiB;
          },
          30s))
          << idle << " KiB idle, still " << settled << " KiB";
      std::cout << clients << " clients, round " << round << ": " << idle / 1024 << " MB idle, " << peak / 1024
                << " MB at the most, " << settled / 1024 << " MB after\n";
    }
  }
  expectAlive();
}

}  // namespace
