// The main instance's display service client against a stand-in display
// service on a loopback port: what it sends and in which order, the keyframe
// gate on USB video, the limit of waiting requests, and close.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "service/core/display_service_client.hpp"
#include "tests/support/service_hub_server.hpp"
#include "service/display/display_service_token.hpp"
#include "service/links/link_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel::service::testing {
namespace {

using ombrel::testing::eventually;

struct Recorded {
  std::mutex lock;
  std::vector<std::pair<uint32_t, Bytes>> video;
  std::vector<std::string> events;
  std::function<bool(uint32_t, const Bytes&)> accept = [](uint32_t, const Bytes&) { return true; };
};

class DisplayClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
    runtime = dir.path() + "/runtime";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    if (client) client->close();
    if (saved) {
      ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  void make() {
    auto r = recorded;
    client = std::make_shared<DisplayServiceClient>(
        "headset 1", port,
        [r](uint32_t stream, Bytes body) {
          std::lock_guard guard(r->lock);
          if (!r->accept(stream, body)) return false;
          r->video.emplace_back(stream, std::move(body));
          return true;
        },
        [r](Bytes body) {
          std::lock_guard guard(r->lock);
          r->events.emplace_back(body.begin(), body.end());
        });
  }
  void request(const std::string& body) {
    auto message = nlohmann::json::parse(body);
    std::optional<std::string> type;
    if (message.contains("type")) type = message["type"].get<std::string>();
    client->handle(toBytes(body), type);
  }

  ombrel::testing::TempDir dir;
  std::string runtime;
  std::optional<std::string> saved;
  uint16_t port = ombrel::testing::freePort();
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::shared_ptr<DisplayServiceClient> client;
};

TEST_F(DisplayClient, HelloWithTheTokenThenTheWaitingRequestsInOrder) {
  auto token = display::DisplayServiceToken::adopt(port);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  make();
  for (int i = 0; i < 3; ++i) request(R"({"type":"input","n":)" + std::to_string(i) + "}");
  auto service = Peer::accepted(acceptor);
  auto hello = service->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(rawValue(Kind::hello), hello->kind);
  EXPECT_EQ(1u, hello->sequence);
  EXPECT_EQ(json(*hello), nlohmann::json({{"client", "ombrel-desktop-service"},
                                          {"name", "headset 1"},
                                          {"token", links::base64(token)}}));
  for (uint32_t i = 0; i < 3; ++i) {
    auto frame = service->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(rawValue(Kind::displayRequest), frame->kind);
    EXPECT_EQ(i + 2, frame->sequence);
    EXPECT_EQ(R"({"type":"input","n":)" + std::to_string(i) + "}", text(*frame));
  }
  // Once connected, requests go straight out.
  request(R"({"type":"stop"})");
  auto stop = service->next();
  ASSERT_TRUE(stop);
  EXPECT_EQ(5u, stop->sequence);
}

TEST_F(DisplayClient, RefusedVideoWaitsForTheNextKeyframeOfItsStream) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  make();
  // The headset connection refuses the second packet of stream 5.
  int seen5 = 0;
  recorded->accept = [&](uint32_t stream, const Bytes&) { return stream != 5 || ++seen5 != 2; };
  request(R"({"type":"start","transport":"usb","stream":5})");
  auto service = Peer::accepted(acceptor);
  ASSERT_TRUE(service->nextOf(Kind::displayRequest));
  struct Packet {
    uint32_t stream;
    uint8_t first;
    bool delivered;
  };
  const Packet packets[] = {
      {5, 1, true},   // keyframe
      {5, 0, false},  // refused: stream 5 now waits for a keyframe
      {7, 0, true},   // another stream is not affected
      {5, 0, false},  // dropped while waiting
      {5, 1, true},   // the keyframe ends the wait
      {5, 0, true},
  };
  for (size_t i = 0; i < std::size(packets); ++i) {
    Bytes body = {packets[i].first, static_cast<uint8_t>(i)};
    service->send(Kind::displayVideo, packets[i].stream, body);
  }
  service->send(Kind::displayEvent, 0, R"({"type":"marker"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(recorded->lock);
    return !recorded->events.empty();
  }));
  std::vector<std::pair<uint32_t, Bytes>> expected;
  for (size_t i = 0; i < std::size(packets); ++i) {
    if (packets[i].delivered) expected.emplace_back(packets[i].stream, Bytes{packets[i].first, static_cast<uint8_t>(i)});
  }
  {
    std::lock_guard guard(recorded->lock);
    EXPECT_EQ(recorded->video, expected);
  }
  // One keyframe request for the one refusal.
  auto asked = service->nextOf(Kind::displayRequest);
  ASSERT_TRUE(asked);
  EXPECT_EQ(R"({"type":"usb_keyframe"})", text(*asked));
  EXPECT_TRUE(service->quiet());
}

TEST_F(DisplayClient, KeepsAtMost256WaitingRequestsAndNothingAfterClose) {
  // Requests queue while nothing listens; the listener comes up before the
  // 5-second give-up and receives the first 256 of them.
  asio::io_context io;
  make();
  for (int i = 0; i < 300; ++i) request(R"({"type":"input","n":)" + std::to_string(i) + "}");
  asio::ip::tcp::acceptor late(io, {asio::ip::make_address("127.0.0.1"), port});
  auto service = Peer::accepted(late);
  ASSERT_TRUE(service->nextOf(Kind::hello));
  for (int i = 0; i < 256; ++i) {
    auto frame = service->next();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(R"({"type":"input","n":)" + std::to_string(i) + "}", text(*frame));
  }
  EXPECT_TRUE(service->quiet());

  client->close();
  request(R"({"type":"start"})");
  EXPECT_FALSE(service->next(1000ms));
  EXPECT_TRUE(service->closed());
}

}  // namespace
}  // namespace ombrel::service::testing
