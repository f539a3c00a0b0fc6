// The display-streaming instance as its own process, next to the main
// instance as the desktop app starts them: a headset on the main instance's
// link relay streams the display through both to Chromium; the streamer going
// away and coming back; its token file; its retirement; and the local peers
// it turns away.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "service/core/display_instance.hpp"
#include "tests/support/real_service.hpp"
#include "service/links/link_identity.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::service::testing {
namespace {

using Json = nlohmann::json;
using ombrel::testing::BrowserHarness;
using ombrel::testing::eventually;
using ombrel::testing::XDisplay;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A display instance on a free display port, with its own private temporary folder.
class DisplayInstance : public RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    runtime = dir.path() + "/runtime";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    tokenFile = runtime + "/ombrel-streamer-" + std::to_string(displayPort) + ".token";
  }

  std::map<std::string, std::string> env() {
    auto e = x ? x->environment() : std::map<std::string, std::string>{};
    e["XDG_RUNTIME_DIR"] = runtime;
    return e;
  }

  std::unique_ptr<ChildProcess> startStreamer() {
    auto o = options({"--display-service", "--display-port", std::to_string(displayPort), "--display-link-port", "0"}, env());
    auto streamer = std::make_unique<ChildProcess>(o);
    EXPECT_TRUE(streamer->waitForStderr("display service: listening on port " + std::to_string(displayPort), 20s))
        << streamer->stderrText();
    return streamer;
  }

  void startMain() {
    service = std::make_unique<ChildProcess>(options({"--display-port", std::to_string(displayPort)}, env()));
    auto relay = service->waitForStderr("secure connection relay listening on ");
    ASSERT_TRUE(relay) << service->stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
    linkPort = static_cast<uint16_t>(std::stoi(m[1]));
    ASSERT_TRUE(service->waitForStderr("listening on port " + std::to_string(chosenPort))) << service->stderrText();
    mainPort = chosenPort;
  }

  // The next displayEvent on the headset's main channel whose type is `type`.
  static std::optional<Json> event(Headset& headset, const std::string& type, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = headset.wait(Kind::displayEvent, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
      if (!frame) return std::nullopt;
      auto message = Json::parse(frame->text(), nullptr, false);
      if (message.is_object() && message.value("type", "") == type) return message;
    }
    return std::nullopt;
  }

  std::unique_ptr<XDisplay> x;
  std::string runtime, tokenFile;
  uint16_t displayPort = freePort();
};

TEST_F(DisplayInstance, HeadsetStreamsThroughTheMainInstanceAndSurvivesAStreamerRestart) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  x = std::make_unique<XDisplay>(XDisplay::Options{800, 600, false});
  auto streamer = startStreamer();
  startMain();
  BrowserHarness browser;
  auto first = std::make_unique<Headset>(*this);
  Headset& headset = *first;

  headset.send(Kind::displayRequest, 0, R"({"type":"start","codecs":["h264"],"fps":30})");
  auto offer = event(headset, "offer");
  ASSERT_TRUE(offer) << streamer->stderrText() << service->stderrText();
  EXPECT_EQ((*offer)["width"], 800);
  EXPECT_EQ((*offer)["height"], 600);
  ASSERT_TRUE((*offer)["session"].is_string());

  auto answer = browser.answer((*offer)["sdp"], {"H264/42e0"});
  headset.send(Kind::displayRequest, 0, Json({{"type", "answer"}, {"sdp", answer}}).dump());
  ASSERT_TRUE(eventually(
      [&] {
        while (auto frame = headset.wait(Kind::displayEvent, 50ms)) {
          auto c = Json::parse(frame->text(), nullptr, false);
          if (c.is_object() && c.value("type", "") == "candidate") browser.addCandidate(c["candidate"], c["mid"], c["index"]);
        }
        return browser.waitEvent([](const Json& e) { return e["event"] == "channel" && e["state"] == "open"; }, 0ms)
            .has_value();
      },
      30s))
      << streamer->stderrText();
  Json frames;
  EXPECT_TRUE(eventually([&] { return (frames = browser.frames())["count"].get<int>() >= 5; }, 20s)) << frames;
  EXPECT_EQ(frames["width"], 800);

  // The headset's link drops; the stream runs on in the streamer, and a new
  // link takes it over.
  std::string session = (*offer)["session"];
  first.reset();
  Headset second(*this);
  second.send(Kind::displayRequest, 0, Json({{"type", "resume"}, {"session", "ended-long-ago"}}).dump());
  auto gone = event(second, "error");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["code"], "gone");
  second.send(Kind::displayRequest, 0, Json({{"type", "resume"}, {"session", session}}).dump());
  auto resumed = event(second, "resumed");
  ASSERT_TRUE(resumed) << streamer->stderrText();
  EXPECT_EQ(*resumed, Json({{"type", "resumed"}, {"session", session}}));
  int before = browser.frames()["count"];
  EXPECT_TRUE(eventually([&] { return browser.frames()["count"].get<int>() > before + 5; }, 20s));

  // The streamer dies under a live stream: the headset hears that it restarted.
  streamer->signal(SIGKILL);
  streamer->waitExit();
  auto error = event(second, "error");
  ASSERT_TRUE(error) << service->stderrText();
  EXPECT_EQ(*error, Json({{"type", "error"},
                          {"code", "display_service"},
                          {"message", "The computer's display service restarted."}}));
  EXPECT_TRUE(service->waitForStderr(": lost the display service (")) << service->stderrText();

  // A new streamer: the same main instance reaches it on the next request,
  // with the token the new instance kept from the file.
  streamer = startStreamer();
  second.send(Kind::displayRequest, 0, R"({"type":"start","codecs":["h264"],"fps":30})");
  EXPECT_TRUE(event(second, "offer")) << streamer->stderrText() << service->stderrText();
  second.send(Kind::displayRequest, 0, R"({"type":"stop"})");
  EXPECT_TRUE(event(second, "stopped")) << streamer->stderrText();
}

TEST_F(DisplayInstance, WindowMessagesReachTheLinksWindowSharing) {
  x = std::make_unique<XDisplay>(XDisplay::Options{800, 600, false});
  x->xterm("listed window");
  auto streamer = startStreamer();
  startMain();
  Headset headset(*this);
  headset.send(Kind::displayRequest, 0, R"({"type":"window_list"})");
  auto list = event(headset, "window_list");
  ASSERT_TRUE(list) << streamer->stderrText() << service->stderrText();
  ASSERT_EQ(1u, (*list)["windows"].size()) << *list;
  EXPECT_EQ("listed window", (*list)["windows"][0]["title"]);
  EXPECT_EQ(false, (*list)["windows"][0]["open"]);

  headset.send(Kind::displayRequest, 0, R"({"type":"window_test","still":true,"codecs":["h264"]})");
  auto opened = event(headset, "window_opened");
  ASSERT_TRUE(opened) << streamer->stderrText();
  EXPECT_EQ(4026531840u, (*opened)["window"]);
  auto offer = event(headset, "window_offer");
  ASSERT_TRUE(offer) << streamer->stderrText();
  EXPECT_EQ(1, (*offer)["peer"]);
  EXPECT_EQ(Json({{"0", 4026531840u}}), (*offer)["tracks"]);
}

TEST_F(DisplayInstance, MissingStreamerGivesUpWithTheNotRunningError) {
  startMain();
  Headset headset(*this);
  auto sent = std::chrono::steady_clock::now();
  headset.send(Kind::displayRequest, 0, R"({"type":"start"})");
  auto error = event(headset, "error", 15s);
  ASSERT_TRUE(error) << service->stderrText();
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(*error, Json({{"type", "error"},
                          {"code", "display_service"},
                          {"message",
                           "The computer's display service isn't running. Restart Ombrel Desktop on your computer, then open the "
                           "computer's desktop again."}}));
  EXPECT_TRUE(service->waitForStderr(": the display service is not running on port " + std::to_string(displayPort) + " ("))
      << service->stderrText();
}

TEST_F(DisplayInstance, KeepsItsTokenFileAndRetiresOnSignal) {
  auto streamer = startStreamer();
  auto token = readAll(tokenFile);
  ASSERT_EQ(token.size(), 32u);
  struct stat info {};
  ASSERT_EQ(0, ::lstat(tokenFile.c_str(), &info));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Deleted, overwritten, or swapped for a symlink to a file of the right
  // size: the same token comes back as a regular file of our own.
  std::string decoy = dir.path() + "/decoy";
  std::ofstream(decoy, std::ios::binary) << std::string(32, 'x');
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"deleted", [&] { std::filesystem::remove(tokenFile); }},
      {"wrong length", [&] { std::ofstream(tokenFile, std::ios::binary | std::ios::trunc) << std::string(33, 'y'); }},
      {"symlink", [&] {
         std::filesystem::remove(tokenFile);
         std::filesystem::create_symlink(decoy, tokenFile);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    EXPECT_TRUE(eventually(
        [&] {
          struct stat now {};
          return ::lstat(tokenFile.c_str(), &now) == 0 && S_ISREG(now.st_mode) && readAll(tokenFile) == token;
        },
        3s));
  }
  EXPECT_EQ(readAll(decoy), std::string(32, 'x'));

  // An instance killed outright leaves its token behind; the next instance
  // keeps that token.
  streamer->signal(SIGKILL);
  streamer->waitExit();
  EXPECT_EQ(readAll(tokenFile), token);
  streamer = startStreamer();
  EXPECT_EQ(readAll(tokenFile), token);

  // An instance that ends takes its token with it, whether it retires or is
  // told to stop.
  streamer->signal(SIGUSR1);
  EXPECT_TRUE(streamer->waitForStderr("display service: a new build is ready; it stops once no stream is up"));
  EXPECT_TRUE(streamer->waitForStderr("display service: no stream is up; stopping"));
  EXPECT_EQ(streamer->waitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
  streamer = startStreamer();
  auto fresh = readAll(tokenFile);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, token);
  streamer->signal(SIGTERM);
  EXPECT_EQ(streamer->waitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
}

TEST_F(DisplayInstance, LocalPeersMustPresentTheToken) {
  auto streamer = startStreamer();
  auto token = readAll(tokenFile);
  ASSERT_EQ(token.size(), 32u);
  auto base64 = links::base64(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));

  // The main instance's hello gets no reply; a request then reaches a session.
  {
    Peer main(displayPort);
    main.hello({{"client", "ombrel-desktop-service"}, {"name", "main"}, {"token", base64}});
    EXPECT_TRUE(main.quiet());
    main.send(Kind::displayRequest, 0, Json({{"type", "stop"}}));
    auto stopped = main.nextOf(Kind::displayEvent);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(text(*stopped), R"({"type":"stopped"})");
    main.send(Kind::displayRequest, 0, Json({{"type", "resume"}, {"session", "no-such-stream"}}));
    auto gone = main.nextOf(Kind::displayEvent);
    ASSERT_TRUE(gone);
    EXPECT_EQ(json(*gone), Json({{"type", "error"}, {"code", "gone"}, {"message", "The computer's screen stream has ended."}}));
  }
  // Any other client with the token is a headset and is welcomed.
  {
    Peer headset(displayPort);
    headset.hello({{"token", base64}});
    auto welcome = headset.nextOf(Kind::welcome);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(text(*welcome), R"({"display":true,"display_keys":true,"display_usb":true,"protocol":1,"service":"ombrel-streamer"})");
    EXPECT_EQ(welcome->sequence, 1u);
  }
  // Refused: a wrong token, no token, a request before the hello, and a
  // peer that never says anything.
  struct Case {
    const char* what;
    std::optional<Json> hello;
    bool requestFirst;
    bool logged;
  };
  std::string wrong = token;
  wrong[31] = static_cast<char>(wrong[31] ^ 1);
  const Case cases[] = {
      {"wrong token", Json({{"client", "ombrel-desktop-service"}, {"token", links::base64(std::span(reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size()))}}), false, true},
      {"no token", Json({{"name", "stranger"}}), false, true},
      {"request first", std::nullopt, true, false},
      {"silent", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(displayPort);
    if (c.hello) peer.hello(*c.hello);
    if (c.requestFirst) peer.send(Kind::displayRequest, 0, Json({{"type", "stop"}}));
    EXPECT_FALSE(peer.next(kHelloTimeLimit + 5s));
    EXPECT_TRUE(peer.closed());
  }
  EXPECT_TRUE(streamer->waitForStderr("display service: stranger: refused a link from neither the main service nor the display relay"));
  EXPECT_TRUE(streamer->waitForStderr(": no hello within 10 s; closing the link"));
}

TEST_F(DisplayInstance, HeadsetOnTheDisplayRelayIsWelcomedWithoutAToken) {
  // Without the link identity the relay waits for it, looking once a second
  // and saying so once.
  auto identity = dir.path() + "/link";
  std::filesystem::rename(identity, dir.path() + "/link-later");
  auto streamer = startStreamer();
  const std::string waiting = "display relay: waiting for Ombrel Desktop's connection key in " + identity;
  ASSERT_TRUE(streamer->waitForStderr(waiting));
  std::this_thread::sleep_for(2500ms);  // a few more looks
  std::filesystem::rename(dir.path() + "/link-later", identity);
  auto ready = streamer->waitForStderr("display relay listening on 127.0.0.1:");
  ASSERT_TRUE(ready) << streamer->stderrText();
  auto log = streamer->stderrText();
  EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*ready, m, std::regex("127\\.0\\.0\\.1:(\\d+) \\(USB, through adb reverse\\)")));
  auto relayPort = static_cast<uint16_t>(std::stoi(m[1]));

  HeadsetLink link(relayPort, configuration.fingerprint);
  ASSERT_TRUE(link.authenticate(configuration.token));
  ASSERT_TRUE(link.openAndWait(1, 2));
  ServiceChannel channel(link, 1);
  channel.send(rawValue(Kind::hello), 0, 1, R"({"client":"headset","protocol":1})");
  auto welcome = channel.waitFor(rawValue(Kind::welcome), 5s);
  ASSERT_TRUE(welcome) << streamer->stderrText();
  EXPECT_EQ(welcome->text(), R"({"display":true,"display_keys":true,"display_usb":true,"protocol":1,"service":"ombrel-streamer"})");
  channel.send(rawValue(Kind::displayRequest), 0, 2, R"({"type":"stop"})");
  auto stopped = channel.waitFor(rawValue(Kind::displayEvent), 5s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->text(), R"({"type":"stopped"})");
}

TEST_F(DisplayInstance, HoldsAtMost32LinksAndRetiresWhenItsAppGoesAway) {
  // Started by a parent that ends while the instance runs, as the desktop app
  // would: here once the instance listens (it knows its parent by then) and
  // the test closes the parent's input.
  auto o = options({"--display-service", "--display-port", std::to_string(displayPort), "--display-link-port", "0"}, env());
  o.arguments.insert(o.arguments.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\" & read ignored; exit 0"});
  ChildProcess parent(o);
  ASSERT_TRUE(parent.waitForStderr("display service: listening on port " + std::to_string(displayPort), 20s))
      << parent.stderrText();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 32; ++i) peers.push_back(std::make_unique<Peer>(displayPort));
  Peer extra(displayPort);
  EXPECT_FALSE(extra.next(1s));
  EXPECT_TRUE(extra.closed()) << "the 33rd link is closed at once";
  EXPECT_FALSE(peers.back()->next(100ms));
  EXPECT_FALSE(peers.back()->closed());
  peers.clear();

  parent.closeStdin();
  EXPECT_EQ(parent.waitExit(), 0);
  EXPECT_TRUE(parent.waitForStderr("display service: the app that started it has stopped; it stops once no stream is up"));
  EXPECT_TRUE(parent.waitForStderr("display service: no stream is up; stopping"));
}

TEST_F(DisplayInstance, HalfFramesLoseTheirPlacesAndOnlyOpenLinksCount) {
  auto streamer = startStreamer();
  auto token = readAll(tokenFile);
  ASSERT_EQ(token.size(), 32u);
  auto base64 = links::base64(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  auto welcomed = [&](Peer& peer) {
    peer.hello({{"token", base64}});
    return peer.nextOf(Kind::welcome, 5s).has_value();
  };
  // Links opened and closed one after another, far more than the places.
  for (int i = 0; i < 100; ++i) {
    Peer peer(displayPort);
    ASSERT_TRUE(welcomed(peer)) << "cycle " << i;
  }
  // Every place held by a token holder that stopped in the middle of a frame.
  std::vector<std::unique_ptr<Peer>> holders;
  Bytes half = encodeFrame(Kind::displayRequest, 0, 2, toBytes(R"({"type":"stop"})"));
  half.resize(half.size() / 2);
  for (size_t i = 0; i < DisplayService::kMaxLinks; ++i) {
    auto& holder = holders.emplace_back(std::make_unique<Peer>(displayPort));
    ASSERT_TRUE(welcomed(*holder)) << "holder " << i;
    holder->sendBytes(half);
  }
  {
    Peer turnedAway(displayPort);
    EXPECT_FALSE(turnedAway.next(1s));
    EXPECT_TRUE(turnedAway.closed()) << "the places are all taken";
  }
  // Their time runs out and the places are free again.
  auto start = std::chrono::steady_clock::now();
  for (auto& holder : holders) {
    EXPECT_FALSE(holder->next(kFrameTimeLimit + 5s));
    EXPECT_TRUE(holder->closed());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFrameTimeLimit + 5s);
  Peer later(displayPort);
  EXPECT_TRUE(welcomed(later));
  EXPECT_TRUE(streamer->waitForStderr(": no complete frame within 10 s; closing the link"));
}

TEST_F(DisplayInstance, ExitsWithTheStatusOfItsCause) {
  auto run = [&] {
    return std::make_unique<ChildProcess>(
        options({"--display-service", "--display-port", std::to_string(displayPort), "--display-link-port", "0"}, env()));
  };
  {
    SCOPED_TRACE("termination signal");
    auto streamer = startStreamer();
    streamer->signal(SIGTERM);
    EXPECT_EQ(streamer->waitExit(), 0);
  }
  {
    SCOPED_TRACE("display port taken");
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), displayPort});
    auto streamer = run();
    EXPECT_EQ(streamer->waitExit(), 1);
    EXPECT_NE(streamer->stderrText().find("display service: listener failed: "), std::string::npos) << streamer->stderrText();
  }
  {
    SCOPED_TRACE("token folder others may write");
    std::filesystem::remove(tokenFile);
    ::chmod(runtime.c_str(), 0777);
    auto streamer = run();
    EXPECT_EQ(streamer->waitExit(), 1);
    ::chmod(runtime.c_str(), 0700);
    EXPECT_NE(streamer->stderrText().find("display service: fatal: "), std::string::npos) << streamer->stderrText();
    EXPECT_FALSE(std::filesystem::exists(tokenFile));
  }
}

}  // namespace
}  // namespace ombrel::service::testing
