// The app's service connection against a stand-in main port.
#include "app/core/connection/service_connection.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/core/connection/service_connection_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::settings {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::eventually;
using testing::FakeMainPort;
namespace frames = ombrel::service;

// Built from the iterators, so a zero byte in a body doesn't cut the text short.
std::string text(const frames::Frame& f) { return {f.body.begin(), f.body.end()}; }

// Waits 20 ms and then 40 ms between attempts, so a test that drops the connection gets the next
// one quickly. The connect time-out and the long-connection mark keep their defaults.
Client::Timing quick() {
  Client::Timing t;
  t.first_retry = 20ms;
  t.max_retry = 40ms;
  t.request_timeout = 2s;
  return t;
}

// One leading plus sign is accepted, two are not, and 70000 doesn't fit a 16-bit port. The first
// --port decides even when its value is unusable: "x" followed by 7400 gives the default 7273, not
// 7400. A mode without a port wins over a valid --port.
TEST(ServicePort, ComesFromTheArgumentsUnlessTheServiceRunsAModeWithoutOne) {
  struct Case {
    std::vector<std::string> args;
    std::optional<uint16_t> port;
  };
  const std::vector<Case> cases = {
      {{}, 7273},
      {{"--port", "7300"}, 7300},
      {{"--port", "+7300"}, 7300},
      {{"--port"}, 7273},
      {{"--port", "abc"}, 7273},
      {{"--port", "70000"}, 7273},
      {{"--port", "-1"}, 7273},
      {{"--port", "++7300"}, 7273},
      {{"--port", "7300", "--port", "7400"}, 7300},
      {{"--port", "x", "--port", "7400"}, 7273},
      {{"--link-only"}, std::nullopt},
      {{"--port", "7300", "-h"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"--link-info"}, std::nullopt},
      {{"--transcribe", "a.wav"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(service_port(c.args), c.port) << shown;
  }
}

class ServiceConnection : public ::testing::Test {
 protected:
  void connect(Client::Timing timing = quick()) {
    client = Client::start(fake.port(), timing);
    ASSERT_TRUE(eventually([&] { return fake.framesOf(0).size() == 1; }));
  }
  // Stops the client while the fixture's members still exist, as the subscribers write into them
  // from the connection thread. The pointer is null when connect was never reached.
  void TearDown() override {
    if (client) client->stop();
  }
  // Waits until the client handled everything sent before: a reply to a
  // desktop request of its own comes after them on the same connection.
  void settle(size_t connection = 0) {
    // Counted first, so the wait below recognises the new request even when the test has already
    // made others.
    auto before = fake.framesOf(connection, frames::Kind::desktopSettingsRequest).size();
    // The call blocks until its answer comes, so it runs on another thread while this one plays
    // the service.
    auto answer = std::async(std::launch::async, [&] { return client->desktop_request({{"operation", "speech"}}); });
    ASSERT_TRUE(eventually([&] { return fake.framesOf(connection, frames::Kind::desktopSettingsRequest).size() > before; }));
    // Takes the newest request's id, because the reply reaches the waiting caller by that id. No
    // other desktop request may be under way during settle, or the wrong one could be answered.
    auto id = fake.framesOf(connection, frames::Kind::desktopSettingsRequest).back().id;
    fake.send(frames::Kind::desktopSettingsReply, id, R"({"value":"settled"})");
    ASSERT_EQ(answer.get().value, Json("settled"));
  }

  // Records what reaches each subscriber; lives as long as the client.
  void subscribeAll() {
    // The callbacks run on the connection thread while the test reads the vectors from its own, so
    // both sides take the lock.
    client->subscribe_packs([this](PackEvent e) {
      std::lock_guard lock(seen);
      packs.push_back(std::move(e));
    });
    client->subscribe_cast([this](const Json& j) {
      std::lock_guard lock(seen);
      casts.push_back(j);
    });
    client->subscribe_video([this](std::span<const uint8_t> b) {
      std::lock_guard lock(seen);
      // A span doesn't own its bytes, so they are copied to be looked at after the callback has
      // returned.
      videos.emplace_back(b.begin(), b.end());
    });
    client->on_desktop_request([this](uint32_t generation, uint32_t id, Json request) {
      std::lock_guard lock(seen);
      requests.emplace_back(generation, id, std::move(request));
    });
  }

  FakeMainPort fake;
  // Guards the four vectors below. Don't hold it while calling settle: a callback would block on
  // it, and the connection thread would never get to the reply.
  std::mutex seen;
  std::vector<PackEvent> packs;
  std::vector<Json> casts;
  std::vector<std::string> videos;
  std::vector<std::tuple<uint32_t, uint32_t, Json>> requests;
  // Declared last and so destroyed first, before the vectors and the mutex that its subscribers
  // use.
  std::shared_ptr<Client> client;
};

TEST_F(ServiceConnection, SaysHelloFirstOnEveryConnectionWithTheSequenceStartingOver) {
  connect();
  auto hello = fake.framesOf(0)[0];
  EXPECT_EQ(hello.kind, frames::rawValue(frames::Kind::hello));
  EXPECT_EQ(hello.id, 0u);
  EXPECT_EQ(hello.sequence, 0u);
  // The fields aren't in alphabetical order, so this also pins the order in which the hello is
  // written.
  EXPECT_EQ(text(hello), R"({"client":"ombrel-mac-app","protocol":1,"desktop_settings":true})");
  EXPECT_EQ(client->generation(), 1u);
  // Sending returns an error text or nullopt, so a false result means the frame was written.
  ASSERT_FALSE(client->action("reset_layout"));
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0).size() == 2; }));
  EXPECT_EQ(fake.framesOf(0)[1].sequence, 1u);

  fake.drop();
  ASSERT_TRUE(eventually([&] { return fake.framesOf(1).size() == 1; }));
  EXPECT_EQ(fake.framesOf(1)[0].kind, frames::rawValue(frames::Kind::hello));
  // The sequence belongs to one connection: it had reached 1 on the first and is 0 again here,
  // while the generation goes on counting.
  EXPECT_EQ(fake.framesOf(1)[0].sequence, 0u);
  EXPECT_EQ(client->generation(), 2u);
}

TEST_F(ServiceConnection, MirrorsSettingsSpeechAndErrorsAcrossALostConnection) {
  connect();
  auto view = client->view(0);
  // Before any snapshot the revision is 0, and since 0 isn't less than 0, the settings are null
  // even for a caller that has seen nothing.
  EXPECT_EQ(view.dump(), R"({"linked":false,"revision":0,"settings":null,"error_id":0,"error":null})");
  fake.send(frames::Kind::welcome, 0, R"({"settings_set_result":true})");
  ASSERT_TRUE(eventually([&] { return client->linked(); }));
  // The welcome links the client but brings no settings, so the revision is still 0.
  EXPECT_EQ(client->view(0)["settings"], nullptr);

  for (int i = 1; i <= 3; ++i)
    fake.send(frames::Kind::settingsState, 0,
              R"({"connected":true,"device":"Quest )" + std::to_string(i) + R"(","pending":{},"values":{}})");
  fake.send(frames::Kind::speechStatus, 0, R"({"engine":"ready"})");
  fake.send(frames::Kind::error, 0, R"({"message":"first"})");
  fake.send(frames::Kind::error, 0, R"({"message":"second"})");
  fake.send(frames::Kind::settingsState, 0, "not json");  // dropped
  settle();
  // Three good snapshots make revision 3; the text that isn't JSON doesn't count. A caller that
  // has seen 3 gets null, one that has seen 2 gets the latest snapshot, "Quest 3". Errors count
  // separately, and only the last text is kept.
  view = client->view(3);
  EXPECT_EQ(view["revision"], 3u);
  EXPECT_EQ(view["settings"], nullptr);
  EXPECT_EQ(view["error_id"], 2u);
  EXPECT_EQ(view["error"], "second");
  EXPECT_EQ(client->view(2)["settings"]["device"], "Quest 3");
  EXPECT_TRUE(client->quest_connected());
  EXPECT_EQ(client->speech_view(0).dump(), R"({"linked":true,"revision":1,"status":{"engine":"ready"}})");
  EXPECT_EQ(client->speech_view(1)["status"], nullptr);

  // What waits on the connection learns that it ended.
  subscribeAll();
  auto waiting = std::async(std::launch::async, [&] { return client->desktop_request({{"operation", "speech_model"}}); });
  // Two, because settle above made the first request. Waiting for it to arrive makes sure that the
  // drop hits a request still under way.
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0, frames::Kind::desktopSettingsRequest).size() == 2; }));
  fake.drop();
  auto ended = waiting.get();
  // The waiting caller is told of the disconnection instead of being left to run into its
  // deadline.
  EXPECT_EQ(ended.error, "Ombrel Desktop disconnected.");
  ASSERT_TRUE(eventually([&] { return !client->linked(); }));
  view = client->view(0);
  // The loss itself makes revision 4: the last snapshot with "connected" set to false. The last
  // error stays as it was.
  EXPECT_EQ(view["revision"], 4u);
  EXPECT_EQ(view["settings"]["connected"], false);
  EXPECT_EQ(view["settings"]["device"], "Quest 3");
  EXPECT_EQ(view["error"], "second");
  EXPECT_FALSE(client->quest_connected());
  std::lock_guard lock(seen);
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_TRUE(packs[0].lost());
  // The cast subscriber hears that the peer is off even though no peer was ever announced here, so
  // it has to accept that event at any time.
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(casts[0].dump(), R"({"on":false,"type":"peer"})");
}

TEST_F(ServiceConnection, HandsFramesToTheirSubscribers) {
  connect();
  subscribeAll();
  fake.send(frames::Kind::welcome, 0, "{}");
  // The three good pack results differ in where the transfer id comes from. With frame id 5 and
  // none in the body, 5 is filled in; a body that names transfer 9 keeps it despite frame id 6;
  // with frame id 0 nothing is added.
  fake.send(frames::Kind::packResult, 5, R"({"sent":10,"bytes":20})");
  fake.send(frames::Kind::packResult, 6, R"({"ok":true,"transfer":9})");
  fake.send(frames::Kind::packResult, 0, R"({"ok":false})");
  fake.send(frames::Kind::packResult, 7, "{oops");
  fake.send(frames::Kind::castEvent, 0, R"({"type":"peer","on":true,"name":"Quest"})");
  fake.send(frames::Kind::castEvent, 0, R"(["not","an","object"])");
  fake.send(frames::Kind::castEvent, 0, R"({"type":"status","session":"s"})");
  // The length is given because the body starts with a zero byte, which would otherwise end the
  // string at once: two bytes plus the five letters of "video" make 7.
  fake.send(frames::Kind::castVideo, 0, std::string("\x00\x01video", 7));
  fake.send(frames::Kind::desktopSettingsRequest, 41, R"({"operation":"general"})");
  settle();
  std::lock_guard lock(seen);
  // Three of the four pack results arrive, as the broken JSON is dropped without ending the
  // connection. The cast event that is an array is dropped in the same way, which leaves two.
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0].body->dump(), R"({"bytes":20,"sent":10,"transfer":5})");
  EXPECT_EQ(packs[1].body->dump(), R"({"ok":true,"transfer":9})");
  EXPECT_EQ(packs[2].body->dump(), R"({"ok":false})");
  ASSERT_EQ(casts.size(), 2u);
  EXPECT_EQ(casts[1]["type"], "status");
  // The status event came after the peer event and didn't replace it: the mirror keeps the last
  // object of type "peer" only.
  EXPECT_EQ(client->cast_peer()["name"], "Quest");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0], std::string("\x00\x01video", 7));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<0>(requests[0]), 1u);
  EXPECT_EQ(std::get<1>(requests[0]), 41u);
  EXPECT_EQ(std::get<2>(requests[0])["operation"], "general");
}

TEST_F(ServiceConnection, DesktopRequestsEndWithTheServicesAnswerOrTheirDeadline) {
  Client::Timing timing = quick();
  timing.request_timeout = 300ms;
  connect(timing);
  struct Case {
    std::string reply;
    std::optional<Json> value;
    std::string error;
  };
  // An empty reply is a success holding JSON null, which differs from nullopt, the mark of a
  // failure. An error that isn't a string is ignored, so the last case still yields its value 1.
  const std::vector<Case> cases = {
      {R"({"value":{"models":[]}})", Json{{"models", Json::array()}}, ""},
      {R"({})", Json(nullptr), ""},
      {R"({"error":"No such model."})", std::nullopt, "No such model."},
      {R"({"error":5,"value":1})", Json(1), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto answer = std::async(std::launch::async, [&] { return client->desktop_request({{"operation", "speech"}}); });
    ASSERT_TRUE(eventually([&] { return fake.framesOf(0, frames::Kind::desktopSettingsRequest).size() == i + 1; }));
    auto sent = fake.framesOf(0, frames::Kind::desktopSettingsRequest)[i];
    // Request ids count from 1 on a new client, so the four cases use 1 to 4.
    EXPECT_EQ(sent.id, i + 1);
    EXPECT_EQ(text(sent), R"({"operation":"speech"})");
    fake.send(frames::Kind::desktopSettingsReply, sent.id, cases[i].reply);
    auto got = answer.get();
    EXPECT_EQ(got.value, cases[i].value) << cases[i].reply;
    EXPECT_EQ(got.error, cases[i].error) << cases[i].reply;
  }
  // Unanswered: the deadline; a late reply is ignored.
  auto late = client->desktop_request({{"operation", "speech"}});
  EXPECT_EQ(late.error, "The computer took too long to respond. Try again.");
  // Id 5 is the request that just ran out of time. Nobody waits for it any more, and settle then
  // shows that the connection outlived the stray reply.
  fake.send(frames::Kind::desktopSettingsReply, 5, R"({"value":1})");
  settle();
  // Without a connection the request fails at once.
  client->stop();
  EXPECT_EQ(client->desktop_request({{"operation", "speech"}}).error, "The ombrel service isn't reachable right now.");
}

TEST_F(ServiceConnection, AnswersToAnEarlierConnectionAreNotSent) {
  connect();
  // Atomic because the handler writes them on the connection thread while the test reads them.
  std::atomic<uint32_t> generation{0}, id{0};
  client->on_desktop_request([&](uint32_t g, uint32_t i, Json) {
    id = i;
    generation = g;
  });
  fake.send(frames::Kind::desktopSettingsRequest, 12, R"({"operation":"general"})");
  ASSERT_TRUE(eventually([&] { return id == 12u; }));
  client->desktop_response(generation, id, Outcome::success({{"version", "0.1.32"}}));
  // No request 13 was ever made, yet its answer goes out: the generation is what gets compared,
  // not whether the id is known.
  client->desktop_response(generation, 13, Outcome::failure("Unknown settings page."));
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0, frames::Kind::desktopSettingsReply).size() == 2; }));
  EXPECT_EQ(text(fake.framesOf(0, frames::Kind::desktopSettingsReply)[0]), R"({"value":{"version":"0.1.32"}})");
  EXPECT_EQ(text(fake.framesOf(0, frames::Kind::desktopSettingsReply)[1]), R"({"error":"Unknown settings page."})");
  EXPECT_EQ(fake.framesOf(0, frames::Kind::desktopSettingsReply)[1].id, 13u);

  fake.drop();
  ASSERT_TRUE(eventually([&] { return fake.framesOf(1).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return client->generation() == 2u; }));
  // The first connection's generation is 1 and the current one's is 2, so nothing is written.
  // send_frame reports this, while desktop_response below drops its answer silently.
  EXPECT_EQ(client->send_frame(frames::Kind::desktopSettingsReply, id, {}, generation.load()), "The connection has changed.");
  client->desktop_response(generation, id, Outcome::success(nullptr));
  // Serves as a marker. Frames keep their order on a connection, so once this one has arrived as
  // the second after the hello, a reply sent before it would have been seen too.
  ASSERT_FALSE(client->action("ping"));
  ASSERT_TRUE(eventually([&] { return fake.framesOf(1).size() == 2; }));
  EXPECT_TRUE(fake.framesOf(1, frames::Kind::desktopSettingsReply).empty());
}

TEST_F(ServiceConnection, CommandsCheckTheirValuesAndSendCompactJson) {
  connect();
  EXPECT_EQ(client->set(Json::array({1, 2})), "settings values must be an object");
  // The string converts to a JSON string, which is a valid value but not an object.
  EXPECT_EQ(client->speech_action("refresh"), "speech action payload must be an object");
  EXPECT_EQ(client->cast(Json(3)), "cast requests must be objects");
  EXPECT_FALSE(client->set({{"terminal_theme", "nord"}}));
  EXPECT_FALSE(client->action("recenter"));
  EXPECT_FALSE(client->speech_action({{"action", "refresh"}}));
  EXPECT_FALSE(client->remove_pack("city.paris"));
  // The hello and the four accepted commands. The three refused ones wrote nothing, so they would
  // show up here as extra frames.
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0).size() == 5; }));
  auto sent = fake.framesOf(0);
  struct Expect {
    frames::Kind kind;
    std::string body;
  };
  const std::vector<Expect> expected = {
      {frames::Kind::settingsSet, R"({"values":{"terminal_theme":"nord"}})"},
      {frames::Kind::settingsAction, R"({"action":"recenter"})"},
      {frames::Kind::speechAction, R"({"action":"refresh"})"},
      {frames::Kind::packRemove, R"({"pack":"city.paris"})"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sent[i + 1].kind, frames::rawValue(expected[i].kind));
    EXPECT_EQ(sent[i + 1].id, 0u);
    EXPECT_EQ(text(sent[i + 1]), expected[i].body);
  }
}

TEST_F(ServiceConnection, APackGoesOutWholeWhileOthersSend) {
  connect();
  // More than two full chunks: 600,000 bytes are 262,144 twice and a rest of 75,712.
  std::vector<uint8_t> pack(600'000);
  for (size_t i = 0; i < pack.size(); ++i) pack[i] = static_cast<uint8_t>(i * 7);
  std::atomic<bool> done{false};
  // Keeps sending from a second thread during the upload, so a frame slipping in between the
  // chunks would break the unbroken sequence checked below.
  std::thread other([&] {
    while (!done) client->action("noise");
  });
  EXPECT_FALSE(client->send_pack(7, "paris.ombrelpack", pack, std::string(64, 'a')));
  // Has to be set before the join, as the thread loops until it sees it.
  done = true;
  other.join();
  EXPECT_FALSE(client->send_pack(8, "empty.ombrelpack", {}, std::string(64, 'b')));
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0, frames::Kind::packEnd).size() == 2; }));

  auto sent = fake.framesOf(0);
  // Any number of noise frames may have gone out before the upload, so its start is searched for
  // rather than assumed.
  size_t begin = 0;
  while (sent[begin].kind != frames::rawValue(frames::Kind::packBegin)) ++begin;
  EXPECT_EQ(text(sent[begin]), R"({"bytes":600000,"name":"paris.ombrelpack","sha256":")" + std::string(64, 'a') +
                                   R"(","transfer":7})");
  const std::vector<size_t> sizes = {262'144, 262'144, 75'712};
  std::vector<uint8_t> received;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto& chunk = sent[begin + 1 + i];
    EXPECT_EQ(chunk.kind, frames::rawValue(frames::Kind::packChunk));
    EXPECT_EQ(chunk.body.size(), sizes[i]);
    received.insert(received.end(), chunk.body.begin(), chunk.body.end());
  }
  EXPECT_EQ(received, pack);
  const auto& end = sent[begin + 4];
  EXPECT_EQ(end.kind, frames::rawValue(frames::Kind::packEnd));
  EXPECT_TRUE(end.body.empty());
  // Begin, three chunks and end are five frames in a row. The same id and sequences rising by
  // exactly one show that no other frame got between them.
  for (size_t i = begin; i <= begin + 4; ++i) {
    EXPECT_EQ(sent[i].id, 7u);
    EXPECT_EQ(sent[i].sequence, sent[begin].sequence + (i - begin));
  }
  // A pack of no bytes is a begin followed by its end.
  auto empty = fake.framesOf(0, frames::Kind::packBegin)[1];
  EXPECT_EQ(empty.id, 8u);
  size_t at = 0;
  while (!(sent[at].kind == frames::rawValue(frames::Kind::packBegin) && sent[at].id == 8u)) ++at;
  // No chunk frame is sent for an empty pack, not even one without bytes.
  EXPECT_EQ(sent[at + 1].kind, frames::rawValue(frames::Kind::packEnd));

  client->stop();
  EXPECT_EQ(client->send_pack(9, "x", pack, std::string(64, 'c')), "The ombrel service isn't reachable right now.");
}

TEST_F(ServiceConnection, GhostShortcutIsSentWhenLinkedAndAgainAfterEveryWelcome) {
  connect();
  Json registration{{"type", "ghost_shortcut"}, {"id", 3}, {"key", 49}, {"modifiers", 3}};
  client->set_ghost_shortcut(registration);  // not linked yet: kept only
  fake.send(frames::Kind::welcome, 0, "{}");
  ASSERT_TRUE(eventually([&] { return fake.framesOf(0, frames::Kind::castRequest).size() == 1; }));
  // Compared as parsed JSON, so the order of the keys doesn't matter.
  EXPECT_EQ(Json::parse(text(fake.framesOf(0, frames::Kind::castRequest)[0])), registration);
  fake.drop();
  ASSERT_TRUE(eventually([&] { return fake.connectionCount() == 2 && fake.framesOf(1).size() == 1; }));
  fake.send(frames::Kind::welcome, 0, "{}");
  ASSERT_TRUE(eventually([&] { return fake.framesOf(1, frames::Kind::castRequest).size() == 1; }));
  client->set_ghost_shortcut(std::nullopt);
  ASSERT_TRUE(eventually([&] { return fake.framesOf(1, frames::Kind::castRequest).size() == 2; }));
  // Clearing sends a registration with only its type, at once and without waiting for the next
  // welcome.
  EXPECT_EQ(text(fake.framesOf(1, frames::Kind::castRequest)[1]), R"({"type":"ghost_shortcut"})");
}

TEST_F(ServiceConnection, RefusedHeadersEndTheConnection) {
  connect();
  struct Case {
    uint16_t version;
    uint32_t length;
  };
  size_t connection = 0;
  // The first case has a good version and a length one byte over 16 MiB (16,777,216); the second
  // has an acceptable length and the wrong version. Each header is thus refused for a single
  // reason.
  for (auto c : {Case{1, 16'777'217}, Case{2, 0}}) {
    std::vector<uint8_t> header(16, 0);
    // The length goes into the first four bytes, lowest byte first: 16,777,217 becomes 1, 0, 0, 1.
    // The kind is byte 4 and the version starts at byte 6. No body follows, so the refusal has to
    // come from the header alone.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(c.length >> (8 * i));
    header[4] = frames::rawValue(frames::Kind::settingsState);
    header[6] = static_cast<uint8_t>(c.version);
    fake.sendRaw(header);
    ++connection;
    ASSERT_TRUE(eventually([&] { return fake.framesOf(connection).size() == 1; })) << c.version;
  }
  // The first connection and one more after each of the two refused headers.
  EXPECT_EQ(client->generation(), 3u);
}

TEST(ServiceConnectionRetry, FailedConnectionsWaitLongerEachTimeUpToTheCap) {
  // Every connection is cut at once, so each retry waits twice the one before.
  FakeMainPort fake(true);
  auto client = Client::start(fake.port());
  // Six connections give the five gaps compared below. The waits add up to 12.5 s, which the 20 s
  // limit has to cover.
  ASSERT_TRUE(eventually([&] { return fake.connectionCount() >= 6; }, 20s));
  client->stop();
  auto times = fake.acceptTimes();
  // The default timing in seconds: doubling from 0.5, with the fifth wait held at the 5 s cap
  // instead of 8.
  const std::vector<double> expected = {0.5, 1, 2, 4, 5};
  for (size_t i = 0; i < expected.size(); ++i) {
    double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    // The lower bound leaves 50 ms for clock and scheduling differences; the upper one is wide, as
    // a busy machine can only make a retry later.
    EXPECT_GE(gap, expected[i] - 0.05) << i;
    EXPECT_LT(gap, expected[i] + 1.5) << i;
  }
}

TEST(ServiceConnectionRetry, ALongConnectionStartsTheRetriesOver) {
  FakeMainPort fake;
  Client::Timing timing;
  timing.first_retry = 200ms;
  timing.max_retry = 5s;
  timing.long_connection = 1s;
  auto client = Client::start(fake.port(), timing);
  // Three short connections: the waits grow to 200, 400 and 800 ms, the next
  // would be 1.6 s.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(eventually([&] { return fake.connectionCount() == n; }));
    fake.drop();
  }
  ASSERT_TRUE(eventually([&] { return fake.connectionCount() == 4; }));
  std::this_thread::sleep_for(1200ms);  // this one lasts past the long-connection mark
  fake.drop();
  auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return fake.connectionCount() == 5; }));
  // Measured from the cut, not from the fourth accept, which would add the 1.2 s that the
  // connection was held open. Index 4 is the fifth connection.
  double gap = std::chrono::duration<double>(fake.acceptTimes()[4] - cut).count();
  // Back to the first wait (0.2 s), well short of the 1.6 s that would have
  // come next, with room for a busy machine.
  EXPECT_GE(gap, 0.15);
  EXPECT_LT(gap, 1.5);
  client->stop();
}

}  // namespace
}  // namespace ombrel_desktop::settings
