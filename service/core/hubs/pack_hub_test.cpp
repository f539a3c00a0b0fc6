// Pack uploads from the desktop app and their delivery to the headset.
#include <openssl/sha.h>
#include <thread>

#include "tests/support/service_hub_server.hpp"
#include "service/core/hubs/pack_hub.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

namespace {

Bytes packBytes(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131 + i / 7) & 0xFF);
  return data;
}

std::string sha256(const Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

class PackHubServer : public HubServer {
 protected:
  void SetUp() override {
    setenv("OMBREL_PACK_RESULT_TIMEOUT", "2.9", 1);
    HubServer::SetUp();
  }

  // The desktop app sends a whole pack as it does: begin, chunks, end back to back.
  static void upload(Peer& app, uint32_t transfer, const std::string& name, const Bytes& data,
                     std::optional<std::string> digest = std::nullopt) {
    app.send(Kind::packBegin, transfer,
             nlohmann::json{{"transfer", transfer}, {"name", name}, {"bytes", data.size()}, {"sha256", digest.value_or(sha256(data))}});
    for (size_t at = 0; at < data.size(); at += PackHub::kChunk)
      app.send(Kind::packChunk, transfer, Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + PackHub::kChunk)));
    app.send(Kind::packEnd, transfer);
  }

  // A headset that has reported its settings (so packs go to it).
  std::unique_ptr<Peer> reportingHeadset(Peer& app) {
    auto h = headset();
    h->send(Kind::settingsState, 0, "{}");
    app.nextOf(Kind::settingsState);
    return h;
  }

  static std::string packResult(Peer& app, uint32_t transfer) {
    auto frame = app.nextOf(Kind::packResult, 10000ms);
    if (!frame) return "<none>";
    EXPECT_EQ(transfer, frame->id);
    return text(*frame);
  }
};

}  // namespace

TEST(PackHubNames, DisplayNames) {
  std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"packs/nature/forest", "forest"},
      {"nature/", "nature"},
      {"../..", "pack.ombrel"},
      {"  ", "pack.ombrel"},
      {std::nullopt, "pack.ombrel"},
      {"for\test\nname", "forestname"},
      {std::string(200, 'a') + "  ", std::string(128, 'a')},
      {std::string(127, 'a') + " b", std::string(127, 'a')},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(out, PackHub::fileName(in)) << in.value_or("<none>");
}

TEST(PackHubTimeout, EnvironmentValues) {
  EXPECT_EQ(2.9, PackHub::parseResultTimeout("2.9"));
  EXPECT_EQ(0.0, PackHub::parseResultTimeout("0"));
  for (const char* bad : {"", " 5", "5 ", "5s", "abc", "-1", "nan", "inf"})
    EXPECT_EQ(180.0, PackHub::parseResultTimeout(std::string(bad))) << bad;
  EXPECT_EQ(180.0, PackHub::parseResultTimeout(std::nullopt));
}

TEST_F(PackHubServer, AThreeMebibytePackReachesTheHeadsetInChunksWithProgress) {
  auto app = this->app();
  auto h = reportingHeadset(*app);
  Bytes data = packBytes(3'145'728);
  std::string digest = sha256(data);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upload(*app, 10, "/Users/me/packs/forest.ombrel", data, upper);

  auto begin = h->nextOf(Kind::packBegin);
  ASSERT_TRUE(begin);
  EXPECT_EQ(1u, begin->id);
  EXPECT_EQ(nlohmann::json({{"transfer", 1}, {"name", "forest.ombrel"}, {"bytes", 3'145'728}, {"sha256", digest}}),
            json(*begin));
  Bytes received;
  for (int i = 0; i < 12; ++i) {
    auto chunk = h->next();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(rawValue(Kind::packChunk), chunk->kind);
    EXPECT_EQ(1u, chunk->id);
    EXPECT_EQ(262'144u, chunk->body.size());
    received.insert(received.end(), chunk->body.begin(), chunk->body.end());
  }
  auto end = h->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(rawValue(Kind::packEnd), end->kind);
  EXPECT_TRUE(end->body.empty());
  EXPECT_EQ(data, received);

  for (int sent : {0, 1'048'576, 2'097'152, 3'145'728})
    EXPECT_EQ(nlohmann::json({{"transfer", 10}, {"sent", sent}, {"bytes", 3'145'728}}).dump(), packResult(*app, 10));
  h->send(Kind::packResult, 1, R"({"ok":true,"transfer":1,"installed":"forest"})");
  EXPECT_EQ(R"({"installed":"forest","ok":true,"transfer":10})", packResult(*app, 10));

  // The next delivery uses transfer number 2; "transfer" 0 matches it, and an
  // answer without "ok" or "error" gets the service's text.
  Bytes small = packBytes(300'000);
  upload(*app, 11, "lake", small);
  auto second = h->nextOf(Kind::packBegin);
  ASSERT_TRUE(second);
  EXPECT_EQ(2u, second->id);
  ASSERT_TRUE(h->nextOf(Kind::packEnd));
  EXPECT_EQ(R"({"bytes":300000,"sent":0,"transfer":11})", packResult(*app, 11));
  EXPECT_EQ(R"({"bytes":300000,"sent":300000,"transfer":11})", packResult(*app, 11));
  h->send(Kind::packResult, 0, R"({"transfer":0,"ok":false})");
  EXPECT_EQ(R"({"error":"The Quest couldn't install lake","ok":false,"transfer":11})", packResult(*app, 11));
  // A second result for the same transfer changes nothing.
  h->send(Kind::packResult, 2, R"({"ok":true})");
  EXPECT_FALSE(app->nextOf(Kind::packResult, 300ms));
}

TEST_F(PackHubServer, UploadChecksAnswerWithTheirTexts) {
  auto app = this->app();
  auto h = reportingHeadset(*app);
  Bytes data = packBytes(1000);
  struct Case {
    nlohmann::json begin;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"name", "big"}, {"bytes", 67'108'865}, {"sha256", sha256(data)}}, "big is 67.1 MB; a pack can be at most 67.1 MB"},
      {{{"name", "short"}, {"bytes", 1000}, {"sha256", sha256(data).substr(1)}}, "short has no valid SHA-256"},
      {{{"name", "g"}, {"bytes", 1000}, {"sha256", "g" + sha256(data).substr(1)}}, "g has no valid SHA-256"},
      {{{"name", "zero"}, {"bytes", 0}, {"sha256", sha256(data)}}, "zero is empty"},
  };
  for (auto& c : cases) {
    app->send(Kind::packBegin, 20, c.begin);
    EXPECT_EQ(nlohmann::json({{"transfer", 20}, {"ok", false}, {"error", c.error}}).dump(), packResult(*app, 20));
  }
  // An empty body: the frame id is the transfer and the default name is used.
  app->send(Kind::packBegin, 21, "");
  EXPECT_EQ(R"({"error":"pack.ombrel is empty","ok":false,"transfer":21})", packResult(*app, 21));

  // A damaged pack, a short one and a long one.
  upload(*app, 22, "damaged", data, sha256(packBytes(1001)).substr(0, 64));
  EXPECT_EQ(R"x({"error":"damaged arrived damaged (its SHA-256 doesn't match)","ok":false,"transfer":22})x",
            packResult(*app, 22));
  app->send(Kind::packBegin, 23, nlohmann::json{{"name", "cut"}, {"bytes", 1000}, {"sha256", sha256(data)}});
  app->send(Kind::packChunk, 23, Bytes(data.begin(), data.begin() + 999));
  app->send(Kind::packEnd, 23);
  EXPECT_EQ(R"({"error":"cut ended after 999 of 1000 bytes","ok":false,"transfer":23})", packResult(*app, 23));
  app->send(Kind::packEnd, 23);
  app->send(Kind::packBegin, 24, nlohmann::json{{"name", "long"}, {"bytes", 1000}, {"sha256", sha256(data)}});
  app->send(Kind::packChunk, 24, packBytes(1001));
  EXPECT_EQ(R"({"error":"long is longer than the 1000 bytes announced","ok":false,"transfer":24})", packResult(*app, 24));
  app->send(Kind::packEnd, 24);
  EXPECT_FALSE(app->nextOf(Kind::packResult, 300ms));
  EXPECT_FALSE(h->nextOf(Kind::packBegin, 100ms));

  // A 67,108,864-byte announcement is accepted (no answer until it ends).
  app->send(Kind::packBegin, 25, nlohmann::json{{"name", "max"}, {"bytes", 67'108'864}, {"sha256", sha256(data)}});
  EXPECT_FALSE(app->nextOf(Kind::packResult, 200ms));

  // Only the desktop app installs packs.
  h->send(Kind::packBegin, 26, "");
  auto refused = h->nextOf(Kind::error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(26u, refused->id);
  EXPECT_EQ("Only Ombrel Desktop can install packs", json(*refused)["message"]);
  EXPECT_FALSE(h->nextOf(Kind::packResult, 100ms));
}

TEST_F(PackHubServer, AtMostFourPacksPerAppConnection) {
  auto app = this->app();
  Bytes data = packBytes(100);
  for (uint32_t t = 1; t <= 4; ++t)
    app->send(Kind::packBegin, t, nlohmann::json{{"name", "p"}, {"bytes", 100}, {"sha256", sha256(data)}});
  app->send(Kind::packBegin, 5, nlohmann::json{{"name", "p"}, {"bytes", 100}, {"sha256", sha256(data)}});
  EXPECT_EQ(R"({"error":"Ombrel Desktop is already sending 4 packs; try again in a moment","ok":false,"transfer":5})",
            packResult(*app, 5));
  // Reusing a number restarts that upload.
  app->send(Kind::packBegin, 4, nlohmann::json{{"name", "p"}, {"bytes", 100}, {"sha256", sha256(data)}});
  EXPECT_FALSE(app->nextOf(Kind::packResult, 200ms));
}

TEST_F(PackHubServer, VerifiedPacksWaitingForTheHeadsetCountTowardsTheLimit) {
  auto app = this->app();
  auto h = reportingHeadset(*app);
  // The first pack is being delivered and waits for its result; four more queue.
  Bytes data = packBytes(100);
  upload(*app, 1, "p1", data);
  ASSERT_TRUE(h->nextOf(Kind::packEnd));
  for (uint32_t t = 2; t <= 5; ++t) upload(*app, t, "p" + std::to_string(t), data);
  upload(*app, 6, "p6", data);
  std::string answer;
  for (int i = 0; i < 10 && answer.find("already sending") == std::string::npos; ++i) {
    auto frame = app->nextOf(Kind::packResult, 2000ms);
    ASSERT_TRUE(frame);
    answer = text(*frame);
    if (answer.find("already sending") != std::string::npos) { EXPECT_EQ(6u, frame->id); }
  }
  EXPECT_EQ(R"({"error":"Ombrel Desktop is already sending 4 packs; try again in a moment","ok":false,"transfer":6})",
            answer);
}

TEST_F(PackHubServer, NoHeadsetMeansOffline) {
  auto app = this->app();
  upload(*app, 7, "forest", packBytes(10));
  EXPECT_EQ(
      R"({"error":"Connect the Quest to install forest. It is sent when the headset connects.","offline":true,"ok":false,"transfer":7})",
      packResult(*app, 7));
  app->send(Kind::packRemove, 8, R"({"pack":"forest"})");
  EXPECT_EQ("Connect the Quest to remove packs", json(*app->nextOf(Kind::error))["message"]);
}

TEST_F(PackHubServer, RemovalRequests) {
  auto app = this->app();
  auto h = reportingHeadset(*app);
  app->send(Kind::packRemove, 3, R"({"pack":""})");
  auto bad = app->nextOf(Kind::error);
  ASSERT_TRUE(bad);
  EXPECT_EQ(3u, bad->id);
  EXPECT_EQ("PACK_REMOVE needs a pack id", json(*bad)["message"]);
  app->send(Kind::packRemove, 4, R"({"pack":"city-tokyo"})");
  auto removal = h->nextOf(Kind::packRemove);
  ASSERT_TRUE(removal);
  EXPECT_EQ(0u, removal->id);
  EXPECT_EQ(R"({"pack":"city-tokyo"})", text(*removal));
  EXPECT_TRUE(app->quiet(200ms));
  h->send(Kind::packRemove, 5, R"({"pack":"x"})");
  EXPECT_EQ("Only Ombrel Desktop can remove packs", json(*h->nextOf(Kind::error))["message"]);
}

TEST_F(PackHubServer, AHeadsetThatLeavesMidTransferFailsIt) {
  auto app = this->app();
  auto h = reportingHeadset(*app);
  upload(*app, 30, "forest", packBytes(8'000'000));
  ASSERT_TRUE(h->nextOf(Kind::packBegin));
  ASSERT_TRUE(h->nextOf(Kind::packChunk));
  h->close();
  std::string last;
  for (int i = 0; i < 20; ++i) {
    last = packResult(*app, 30);
    if (last.find("\"ok\"") != std::string::npos || last == "<none>") break;
  }
  EXPECT_EQ(R"({"error":"The Quest disconnected while receiving forest. Try again once it reconnects.","ok":false,"transfer":30})",
            last);
}

TEST_F(PackHubServer, ResultTimesOutAndEarlyResultsCount) {
  auto app = this->app();
  auto h = reportingHeadset(*app);
  // A result that comes before the end is kept and reported after it.
  h->send(Kind::packResult, 0, R"({"ok":true})");  // nothing in flight: dropped
  upload(*app, 40, "early", packBytes(2'000'000));
  ASSERT_TRUE(h->nextOf(Kind::packBegin));
  h->send(Kind::packResult, 1, R"({"ok":true})");
  auto earlyEnd = h->nextOf(Kind::packEnd);
  ASSERT_TRUE(earlyEnd);
  EXPECT_EQ(1u, earlyEnd->id);
  EXPECT_EQ(R"({"ok":true,"transfer":40})", [&] {
    for (;;) {
      auto r = packResult(*app, 40);
      if (r.find("\"ok\"") != std::string::npos || r == "<none>") return r;
    }
  }());

  // A result for another transfer is ignored; the wait ends after 2.9 s saying 2 seconds.
  upload(*app, 41, "late", packBytes(10));
  EXPECT_EQ(2u, h->nextOf(Kind::packEnd)->id);
  auto started = std::chrono::steady_clock::now();
  h->send(Kind::packResult, 99, R"({"ok":true,"transfer":99})");
  std::string last;
  for (int i = 0; i < 4; ++i) {
    last = packResult(*app, 41);
    if (last.find("\"ok\"") != std::string::npos) break;
  }
  EXPECT_EQ(
      R"({"error":"The Quest didn't confirm late within 2 seconds. Check the headset, then try again.","ok":false,"transfer":41})",
      last);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);

  // A headset that leaves while the result is awaited ends the delivery at once.
  upload(*app, 42, "gone", packBytes(10));
  ASSERT_TRUE(h->nextOf(Kind::packEnd));
  h->close();
  for (int i = 0; i < 4; ++i) {
    last = packResult(*app, 42);
    if (last.find("\"ok\"") != std::string::npos) break;
  }
  EXPECT_EQ(R"({"error":"The Quest disconnected while receiving gone. Try again once it reconnects.","ok":false,"transfer":42})",
            last);
}

namespace {

class ImpatientPackHubServer : public PackHubServer {
 protected:
  void SetUp() override {
    setenv("OMBREL_PACK_RESULT_TIMEOUT", "0", 1);
    HubServer::SetUp();
  }
};

}  // namespace

TEST_F(ImpatientPackHubServer, NoWaitUnlessTheResultCameEarlyAndTransferNumbersSkipZero) {
  ASSERT_EQ(0.0, PackHub::shared().resultTimeout());
  PackHub::shared().setLastTransfer(4'294'967'295u);
  auto app = this->app();
  auto h = reportingHeadset(*app);
  upload(*app, 50, "quick", packBytes(12'000'000));
  auto begin = h->nextOf(Kind::packBegin);
  ASSERT_TRUE(begin);
  EXPECT_EQ(1u, begin->id);  // after 4,294,967,295 comes 1, never 0
  h->send(Kind::packResult, 1, R"({"ok":true})");
  // Not reading for a while holds most of the 12 MB in the hub (its backlog
  // and the socket buffers are far smaller), so the hub has read the early
  // result before the transfer can end.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(1u, h->nextOf(Kind::packEnd)->id);
  std::string last;
  for (int i = 0; i < 20 && last.find("\"ok\"") == std::string::npos; ++i) last = packResult(*app, 50);
  EXPECT_EQ(R"({"ok":true,"transfer":50})", last);

  upload(*app, 51, "slow", packBytes(10));
  EXPECT_EQ(2u, h->nextOf(Kind::packEnd)->id);
  last.clear();
  for (int i = 0; i < 5 && last.find("\"ok\"") == std::string::npos; ++i) last = packResult(*app, 51);
  EXPECT_EQ(
      R"({"error":"The Quest didn't confirm slow within 0 seconds. Check the headset, then try again.","ok":false,"transfer":51})",
      last);
  // The answer that comes too late changes nothing.
  h->send(Kind::packResult, 2, R"({"ok":true})");
  EXPECT_FALSE(app->nextOf(Kind::packResult, 300ms));
}
