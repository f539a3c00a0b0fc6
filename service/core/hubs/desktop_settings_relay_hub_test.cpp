// The desktop settings relay between participating headsets and the desktop app.
#include "service/core/hubs/desktop_settings_relay.hpp"
#include "tests/support/service_hub_server.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

TEST_F(HubServer, RequestsReachTheAppUnderRelayIdsAndAnswersComeBackByteForByte) {
  auto appPeer = app();
  auto a = headset(true);
  auto b = headset(true);
  // Both headsets use the same request id at the same time.
  std::string body = R"({"operation":"theme","args":{"x":1}})";
  a->send(Kind::desktopSettingsRequest, 5, body.c_str());
  b->send(Kind::desktopSettingsRequest, 5, R"({"operation":"theme","args":{"x":2}})");
  auto first = appPeer->nextOf(Kind::desktopSettingsRequest);
  auto second = appPeer->nextOf(Kind::desktopSettingsRequest);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(0u, first->id);
  // The app answers out of order; each headset gets its own answer under its own id.
  std::string answerB = R"({ "value" : "for b" })";
  std::string answerA = R"({"value":{"z":[1,2]}})";
  bool firstIsA = text(*first) == body;
  appPeer->send(Kind::desktopSettingsReply, firstIsA ? second->id : first->id, answerB.c_str());
  appPeer->send(Kind::desktopSettingsReply, firstIsA ? first->id : second->id, answerA.c_str());
  auto replyA = a->nextOf(Kind::desktopSettingsReply);
  auto replyB = b->nextOf(Kind::desktopSettingsReply);
  ASSERT_TRUE(replyA && replyB);
  EXPECT_EQ(5u, replyA->id);
  EXPECT_EQ(answerA, text(*replyA));
  EXPECT_EQ(answerB, text(*replyB));
  // A second answer, or one from a headset, changes nothing.
  appPeer->send(Kind::desktopSettingsReply, first->id, "{}");
  a->send(Kind::desktopSettingsReply, second->id, "{}");
  EXPECT_TRUE(a->quiet(200ms));
  EXPECT_TRUE(b->quiet(50ms));
}

TEST_F(HubServer, UnansweredRequestsExpireAndTheThirtyThirdIsRefused) {
  auto appPeer = app();
  auto h = headset(true);
  for (uint32_t id = 1; id <= 32; ++id) h->send(Kind::desktopSettingsRequest, id, R"({"operation":"x"})");
  h->send(Kind::desktopSettingsRequest, 33, R"({"operation":"x"})");
  auto busy = h->nextOf(Kind::desktopSettingsReply);
  ASSERT_TRUE(busy);
  EXPECT_EQ(33u, busy->id);
  EXPECT_EQ(R"({"error":"The computer is busy. Try again."})", text(*busy));
  uint32_t lastRelayId = 0;
  for (int i = 0; i < 32; ++i) {
    auto request = appPeer->nextOf(Kind::desktopSettingsRequest);
    ASSERT_TRUE(request);
    lastRelayId = request->id;
  }
  EXPECT_FALSE(appPeer->nextOf(Kind::desktopSettingsRequest, 100ms));
  // Seven seconds later every one of them is answered for the app.
  std::set<uint32_t> expired;
  auto started = std::chrono::steady_clock::now();
  while (expired.size() < 32) {
    auto reply = h->nextOf(Kind::desktopSettingsReply, 9000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(R"({"error":"The computer took too long to respond. Try again."})", text(*reply));
    expired.insert(reply->id);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6500ms);
  EXPECT_EQ(32u, expired.size());
  EXPECT_EQ(1u, *expired.begin());
  // A late answer is dropped.
  appPeer->send(Kind::desktopSettingsReply, lastRelayId, R"({"value":1})");
  EXPECT_TRUE(h->quiet(200ms));
}

TEST_F(HubServer, TheAppLeavingAnswersWaitingRequestsThenTellsEveryHeadset) {
  auto appPeer = app();
  auto asking = headset(true);
  auto watching = headset(true);
  asking->send(Kind::desktopSettingsRequest, 11, R"({"operation":"x"})");
  ASSERT_TRUE(appPeer->nextOf(Kind::desktopSettingsRequest));
  appPeer->close();
  auto answer = asking->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(rawValue(Kind::desktopSettingsReply), answer->kind);
  EXPECT_EQ(11u, answer->id);
  EXPECT_EQ(R"({"error":"Ombrel Desktop disconnected."})", text(*answer));
  auto availability = asking->next();
  ASSERT_TRUE(availability);
  EXPECT_EQ(rawValue(Kind::desktopSettingsAvailability), availability->kind);
  EXPECT_EQ(R"({"connected":false})", text(*availability));
  EXPECT_EQ(R"({"connected":false})", text(*watching->nextOf(Kind::desktopSettingsAvailability)));
  asking->send(Kind::desktopSettingsRequest, 12, R"({"operation":"x"})");
  EXPECT_EQ(R"({"error":"Connect to Ombrel Desktop to change this setting."})",
            text(*asking->nextOf(Kind::desktopSettingsReply)));
}

TEST_F(HubServer, AHeadsetThatLeavesLosesItsAnswer) {
  auto appPeer = app();
  auto h = headset(true);
  h->send(Kind::desktopSettingsRequest, 3, R"({"operation":"x"})");
  auto request = appPeer->nextOf(Kind::desktopSettingsRequest);
  ASSERT_TRUE(request);
  h->close();
  EXPECT_TRUE(ombrel::testing::eventually([] { return DesktopSettingsRelay::shared().pendingCount() == 0; }));
  appPeer->send(Kind::desktopSettingsReply, request->id, R"({"value":1})");
  EXPECT_FALSE(appPeer->closed());
}

TEST_F(HubServer, RelayIdsSkipZeroAndIdsStillWaiting) {
  auto appPeer = app();
  auto h = headset(true);
  DesktopSettingsRelay::shared().setSequence(4'294'967'294u);
  h->send(Kind::desktopSettingsRequest, 1, R"({"operation":"x"})");
  h->send(Kind::desktopSettingsRequest, 2, R"({"operation":"x"})");
  EXPECT_EQ(4'294'967'295u, appPeer->nextOf(Kind::desktopSettingsRequest)->id);
  EXPECT_EQ(1u, appPeer->nextOf(Kind::desktopSettingsRequest)->id);
  // Relay id 1 is still waiting: after wrapping again it is skipped.
  DesktopSettingsRelay::shared().setSequence(4'294'967'295u);
  h->send(Kind::desktopSettingsRequest, 3, R"({"operation":"x"})");
  EXPECT_EQ(2u, appPeer->nextOf(Kind::desktopSettingsRequest)->id);
}
