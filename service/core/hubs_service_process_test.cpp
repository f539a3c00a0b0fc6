// The hubs of the real service program: a headset through the TLS link relay
// and the desktop app as a local client.
#include "tests/support/free_port.hpp"
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "service/core/real_service_support.hpp"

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
  headset.send(Kind::keyboardCapture, 0, R"({"capture":true})");
  EXPECT_FALSE(headset.wait(Kind::keyboardEvent, 300ms));

  // The headset leaves: the app learns it.
  headset.link.disconnect();
  EXPECT_EQ(R"({"connected":false,"pending":{},"theme":"light"})", text(*appPeer->nextOf(Kind::settingsState)));
}

TEST_F(RealService, DesktopSettingsRequestsExpireAndOverflow) {
  start();
  auto appPeer = app();
  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({"desktop_settings":true})");
  ASSERT_TRUE(headset.wait(Kind::desktopSettingsAvailability));
  for (uint32_t id = 100; id < 132; ++id) headset.send(Kind::desktopSettingsRequest, id, R"({"operation":"theme"})");
  headset.send(Kind::desktopSettingsRequest, 500, R"({"operation":"theme"})");
  auto busy = headset.wait(Kind::desktopSettingsReply);
  ASSERT_TRUE(busy);
  EXPECT_EQ(500u, busy->id);
  EXPECT_EQ(R"({"error":"The Mac is busy. Try again."})", busy->text());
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
    EXPECT_EQ(R"({"error":"The Mac took too long to respond. Try again."})", reply->text());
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
