// Cast signalling and cast video between headsets and the desktop app.
#include "service/core/hubs/cast_hub.hpp"
#include "tests/support/service_hub_server.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

namespace {

const char* kSession = "00112233445566778899aabbccddeeff";

nlohmann::json watch(bool ghost = false) {
  nlohmann::json request = {{"type", "watch"}, {"session", kSession}, {"name", "spoofed"}};
  if (ghost) request["ghost"] = true;
  return request;
}

Bytes videoPacket(size_t size) {
  Bytes packet(size, 0xAB);
  for (size_t i = 0; i < 16; ++i) packet[1 + i] = static_cast<uint8_t>(i * 0x11);
  return packet;
}

}  // namespace

TEST(CastHubNames, CleanRemovesControlsTrimsAndCuts) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  std::vector<Case> cases = {
      {"  Living\x01 Room\t ", "Living Room"},
      {"Quest\xE2\x80\x8B 3", "Quest 3"},  // a zero-width space is a format character
      {std::string(50, 'q'), std::string(40, 'q')},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      // 41 user-perceived characters, the first of two scalars.
      {"e\xCC\x81" + std::string(40, 'x'), "e\xCC\x81" + std::string(39, 'x')},
  };
  for (auto& c : cases) EXPECT_EQ(c.out, CastHub::clean(c.in)) << c.in.value_or("<none>");
}

TEST_F(HubServer, PresentWatchOfferStop) {
  auto appPeer = app();
  // Nobody to watch: the watch is answered with the peer message.
  appPeer->send(Kind::castRequest, 0, watch());
  EXPECT_EQ(R"({"on":false,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));

  auto h = headset();
  h->send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"  Den\u0007 Quest "})");
  EXPECT_EQ(R"({"name":"Den Quest","on":true,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));
  // The same state again changes nothing.
  h->send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"Den Quest"})");
  EXPECT_TRUE(appPeer->quiet(200ms));

  appPeer->send(Kind::castRequest, 0, watch());
  auto watched = h->nextOf(Kind::castRequest);
  ASSERT_TRUE(watched);
  auto request = json(*watched);
  EXPECT_EQ("watch", request["type"]);
  EXPECT_EQ(CastHub::computerName(), request["name"]);

  h->send(Kind::castEvent, 0, R"({"type":"offer","session":"00112233445566778899aabbccddeeff","sdp":"v=0"})");
  EXPECT_EQ(R"({"sdp":"v=0","session":"00112233445566778899aabbccddeeff","type":"offer"})",
            text(*appPeer->nextOf(Kind::castEvent)));
  // Offers for a session nobody runs reach nobody.
  h->send(Kind::castEvent, 0, R"({"type":"offer","session":"ffffffffffffffffffffffffffffffff"})");
  EXPECT_TRUE(appPeer->quiet(200ms));

  appPeer->send(Kind::castRequest, 0, R"({"type":"answer","session":"00112233445566778899aabbccddeeff","sdp":"a"})");
  EXPECT_EQ("answer", json(*h->nextOf(Kind::castRequest))["type"]);
  // Sessions must be 32 lowercase hexadecimal characters.
  for (const char* bad : {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeef",
                          "00112233445566778899aabbccddeeff0"}) {
    appPeer->send(Kind::castRequest, 0, nlohmann::json{{"type", "answer"}, {"session", bad}});
  }
  EXPECT_TRUE(h->quiet(200ms));

  // Video of at least 26 bytes for the session goes to the app byte for byte.
  h->send(Kind::castVideo, 0, videoPacket(25));
  h->send(Kind::castVideo, 0, videoPacket(26));
  auto video = appPeer->nextOf(Kind::castVideo);
  ASSERT_TRUE(video);
  EXPECT_EQ(videoPacket(26), video->body);
  EXPECT_TRUE(appPeer->quiet(200ms));

  appPeer->send(Kind::castRequest, 0, R"({"type":"stop","session":"00112233445566778899aabbccddeeff"})");
  EXPECT_EQ("stop", json(*h->nextOf(Kind::castRequest))["type"]);
  h->send(Kind::castVideo, 0, videoPacket(40));
  EXPECT_TRUE(appPeer->quiet(200ms));
}

TEST_F(HubServer, TheWatchedHeadsetChanges) {
  auto appPeer = app();
  auto first = headset();
  auto second = headset();
  first->send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"Quest"})");
  appPeer->nextOf(Kind::castEvent);
  appPeer->send(Kind::castRequest, 0, watch());
  ASSERT_TRUE(first->nextOf(Kind::castRequest));

  // A second headset of the same name switches on: the session on the first ends.
  second->send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"Quest"})");
  auto stop = first->nextOf(Kind::castRequest);
  ASSERT_TRUE(stop);
  EXPECT_EQ(nlohmann::json({{"type", "stop"}, {"session", kSession}}), json(*stop));
  EXPECT_EQ(R"({"on":false,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));
  EXPECT_EQ(R"({"name":"Quest","on":true,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));

  // The watched one switches off: the other is watched again.
  appPeer->send(Kind::castRequest, 0, watch());
  ASSERT_TRUE(second->nextOf(Kind::castRequest));
  second->send(Kind::castEvent, 0, R"({"type":"present","on":false,"name":"Quest"})");
  EXPECT_EQ("stop", json(*second->nextOf(Kind::castRequest))["type"]);
  // The peer message looks the same (same name), so the app is told to start over.
  EXPECT_EQ(R"({"on":false,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));
  EXPECT_EQ(R"({"name":"Quest","on":true,"type":"peer"})", text(*appPeer->nextOf(Kind::castEvent)));

  // The app leaves while watching: its headset is told to stop.
  appPeer->send(Kind::castRequest, 0, watch());
  ASSERT_TRUE(first->nextOf(Kind::castRequest));
  appPeer->close();
  EXPECT_EQ(nlohmann::json({{"type", "stop"}, {"session", kSession}}), json(*first->nextOf(Kind::castRequest)));
}

TEST_F(HubServer, AGhostWatchStaysPinned) {
  auto pinnedApp = app();
  auto plainApp = app();
  auto first = headset();
  auto second = headset();
  first->send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"One"})");
  pinnedApp->nextOf(Kind::castEvent);
  plainApp->nextOf(Kind::castEvent);
  pinnedApp->send(Kind::castRequest, 0, watch(true));
  ASSERT_TRUE(first->nextOf(Kind::castRequest));
  plainApp->send(Kind::castRequest, 0, nlohmann::json{{"type", "watch"}, {"session", "ffffffffffffffffffffffffffffffff"}});
  ASSERT_TRUE(first->nextOf(Kind::castRequest));

  second->send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"Two"})");
  // The unpinned session ends; the pinned app hears nothing.
  EXPECT_EQ("ffffffffffffffffffffffffffffffff", json(*first->nextOf(Kind::castRequest))["session"]);
  EXPECT_EQ(R"({"name":"Two","on":true,"type":"peer"})", text(*plainApp->nextOf(Kind::castEvent)));
  EXPECT_TRUE(pinnedApp->quiet(200ms));

  // The pinned headset still reaches its app; its stop brings the current peer.
  first->send(Kind::castEvent, 0, R"({"type":"stop","session":"00112233445566778899aabbccddeeff"})");
  EXPECT_EQ("stop", json(*pinnedApp->nextOf(Kind::castEvent))["type"]);
  EXPECT_EQ(R"({"name":"Two","on":true,"type":"peer"})", text(*pinnedApp->nextOf(Kind::castEvent)));
}
