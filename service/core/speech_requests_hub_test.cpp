// Dictation frames of a client with a recognizer standing in for the real ones.
#include <boost/asio.hpp>

#include "tests/support/service_hub_server.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

namespace {

// Records what the service does with it; finish reports "heard N bytes".
class FakeUtterance : public ombrel::speech::SpeechUtterance {
 public:
  FakeUtterance(uint32_t id, ombrel::speech::UpdateCallback onUpdate) : id_(id), onUpdate_(std::move(onUpdate)) {}
  uint32_t id() const override { return id_; }
  void feed(std::span<const uint8_t> audio) override { fed += audio.size(); }
  boost::asio::awaitable<void> finish() override {
    onUpdate_({"heard " + std::to_string(fed.load()) + " bytes", "", true});
    finished = true;
    co_return;
  }
  boost::asio::awaitable<void> cancel() override {
    cancelled = true;
    co_return;
  }
  std::atomic<size_t> fed{0};
  std::atomic<bool> finished{false}, cancelled{false};

 private:
  uint32_t id_;
  ombrel::speech::UpdateCallback onUpdate_;
};

class SpeechServer : public HubServer {
 protected:
  void SetUp() override {
    HubServer::SetUp();
    ombrel::speech::DesktopSpeechCatalog::shared().setUtteranceStarterForTesting(
        [this](uint32_t id, double rate, int channels, ombrel::speech::UpdateCallback update) {
          auto u = std::make_shared<FakeUtterance>(id, std::move(update));
          std::lock_guard guard(lock);
          utterances.push_back(u);
          formats.push_back({rate, channels});
          return u;
        });
  }
  void TearDown() override { ombrel::speech::DesktopSpeechCatalog::shared().setUtteranceStarterForTesting({}); }

  std::shared_ptr<FakeUtterance> utterance(size_t index) {
    std::lock_guard guard(lock);
    return index < utterances.size() ? utterances[index] : nullptr;
  }

  std::mutex lock;
  std::vector<std::shared_ptr<FakeUtterance>> utterances;
  std::vector<std::pair<double, int>> formats;
};

}  // namespace

TEST_F(SpeechServer, AudioReachesTheCurrentUtteranceAndTheFinalTranscriptComesBack) {
  auto peer = connect(true);
  peer->send(Kind::speechStart, 1, R"({"sampleRate":48000,"channels":2.7,"encoding":7})");
  peer->send(Kind::speechAudio, 1, Bytes(100, 1));
  peer->send(Kind::speechAudio, 9, Bytes(50, 1));  // another id: dropped
  // A new start cancels the first utterance; its later audio is dropped.
  peer->send(Kind::speechStart, 2, "");
  peer->send(Kind::speechAudio, 1, Bytes(10, 1));
  peer->send(Kind::speechAudio, 2, Bytes(640, 1));
  peer->send(Kind::speechFinish, 2);
  peer->send(Kind::speechAudio, 2, Bytes(64, 1));  // finishing: dropped
  auto transcript = peer->nextOf(Kind::speechTranscript);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(2u, transcript->id);
  EXPECT_EQ(R"({"done":true,"final":"heard 640 bytes","volatile":""})", text(*transcript));
  EXPECT_TRUE(peer->quiet(200ms));
  auto first = utterance(0), second = utterance(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(100u, first->fed);
  EXPECT_TRUE(first->cancelled);
  EXPECT_FALSE(first->finished);
  EXPECT_TRUE(second->finished);
  EXPECT_FALSE(second->cancelled);
  std::lock_guard guard(lock);
  EXPECT_EQ((std::vector<std::pair<double, int>>{{48000, 2}, {16000, 1}}), formats);
}

TEST_F(SpeechServer, CancelMatchesTheRecordingOrTheFinishingUtterance) {
  auto peer = connect(true);
  peer->send(Kind::speechStart, 5, "");
  peer->send(Kind::speechCancel, 6);  // no such utterance
  peer->send(Kind::speechCancel, 5);
  peer->send(Kind::speechStart, 7, "");
  peer->send(Kind::speechFinish, 7);
  ASSERT_TRUE(peer->nextOf(Kind::speechTranscript));
  peer->send(Kind::speechCancel, 7);
  peer->send(Kind::speechStart, 8, "");
  // The connection ends while 8 records: it is cancelled.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return utterance(2) != nullptr; }));
  usleep(50000);
  peer->close();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return utterance(2)->cancelled.load(); }));
  EXPECT_TRUE(utterance(0)->cancelled);
  EXPECT_TRUE(utterance(1)->finished);
  EXPECT_TRUE(utterance(1)->cancelled);  // cancelled after its finish, which it must accept
  EXPECT_TRUE(utterance(2)->cancelled);
}
