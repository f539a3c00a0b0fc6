// The real service program against peers that are hostile or unlucky: bodies
// nested too deeply, connections that stall or say nothing, floods from
// another user and from local clients that never read, clients that close
// with frames still queued, and clients on dual-stack sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/connection_holders.hpp"
#include "tests/support/main_port_flood.hpp"
#include "tests/support/process_usage.hpp"
#include "tests/support/real_service.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;
using ombrel::testing::eventually;

namespace {

constexpr uid_t kOtherUser = 65534;

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(size_t depth) {
  std::string out;
  out.reserve(depth * 6 + 2);
  for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

// A client's hello, made before any child is forked: a forked child of this
// many-threaded program must not allocate (a lock another thread held at the
// fork, the sanitizer allocator's, stays taken in the child for ever).
const Bytes kHello = encodeFrame(Kind::hello, 0, 1, toBytes("{}"));

// Connects from a socket of `family` to `address` on the port, says hello and
// tells whether a welcome came back (true) or the service closed (false).
// Runs in a forked child: plain system calls only.
bool welcomedFrom(int family, const char* address, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &to.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  bool welcomed = false;
  if (rc == 0) {
    if (::send(fd, kHello.data(), kHello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kHello.size())) {
      uint8_t header[16];
      welcomed = ::recv(fd, header, sizeof header, MSG_WAITALL) == 16 && header[4] == rawValue(Kind::welcome);
    }
  }
  ::close(fd);
  return welcomed;
}

// Runs `body` in a child process as `uid` (this process's own uid leaves it
// as it is) and returns the child's exit status.
int runAs(uid_t uid, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Waits until the file has stopped changing for a while: the frames that
// write it have all been handled.
void waitUntilSettled(const std::string& path, std::chrono::seconds quiet = std::chrono::seconds(1)) {
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::string last = read();
  auto stableSince = std::chrono::steady_clock::now();
  auto deadline = stableSince + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = read();
    if (now != last) {
      last = now;
      stableSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stableSince >= quiet) {
      return;
    }
  }
  ADD_FAILURE() << path << " kept changing";
}

// Whether a client that says hello now gets its welcome in time.
bool served(uint16_t port, std::chrono::milliseconds timeout) {
  try {
    Peer client(port);
    client.hello({{"client", "ombrel-mac-app"}});
    return client.nextOf(Kind::welcome, timeout).has_value();
  } catch (const std::exception&) {  // turned away while writing
    return false;
  }
}

// The desktop app's first settings snapshot on a fresh connection.
std::string freshSnapshot(uint16_t port) {
  Peer app(port);
  app.hello({{"client", "ombrel-mac-app"}, {"protocol", 1}});
  auto state = app.nextOf(Kind::settingsState);
  return state ? text(*state) : "(none)";
}

// The resident memory of a process in bytes (0 once it is gone).
int64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

TEST_F(RealService, LocalClientsFloodingWithoutReadingStayWithinBoundsAndTheMemoryComesBack) {
  // The service's size is its own, without AddressSanitizer's quarantine.
  start({{"ASAN_OPTIONS", ombrel::testing::asanOptionsWithoutQuarantine()}});
  // The speech engine's model is loaded first: it is not the flood's.
  ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 30s)) << service->stderrText();
  auto startRss = residentBytes(service->pid());
  ASSERT_GT(startRss, 0);
  // One flood of frames that need no answer, one of frames that each get a
  // refusal back, for ten seconds.
  auto until = std::chrono::steady_clock::now() + 10s;
  std::atomic<int64_t> quiet{0}, answered{0};
  using ombrel::testing::floodMainPort;
  std::thread quietFlood([&] { quiet = floodMainPort(mainPort, encodeFrame(Kind::speechCancel, 7, 0, {}), until).sent; });
  std::thread answeredFlood([&] {
    answered = floodMainPort(mainPort, encodeFrame(Kind::terminalRequest, 7, 0, toBytes("[]")), until).sent;
  });
  int64_t peak = startRss;
  bool servedMeanwhile = true;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    peak = std::max(peak, residentBytes(service->pid()));
    if (round % 20 == 10) servedMeanwhile = servedMeanwhile && served(mainPort, 2000ms);
    std::this_thread::sleep_for(100ms);
  }
  quietFlood.join();
  answeredFlood.join();
  EXPECT_GT(quiet.load(), 1'000'000) << "the quiet flood did not get going";
  EXPECT_GT(answered.load(), 100'000) << "the answered flood did not get going";
  EXPECT_TRUE(servedMeanwhile) << "the app was not served during the flood";
  constexpr int64_t kMargin = 100 * 1024 * 1024;
  EXPECT_LT(peak - startRss, kMargin) << "grew from " << startRss << " to " << peak << " bytes";
  EXPECT_TRUE(eventually([&] { return residentBytes(service->pid()) - startRss < kMargin; }, 20s))
      << "still " << residentBytes(service->pid()) << " bytes after " << startRss << " at the start";
  EXPECT_TRUE(served(mainPort, 2000ms));
  EXPECT_FALSE(service->waitExit(0ms));
}

TEST_F(RealService, DeeplyNestedBodiesAreRefusedAndTheServiceGoesOn) {
  start();
  auto appPeer = app();
  ASSERT_TRUE(appPeer->nextOf(Kind::castEvent));
  Headset headset(*this);
  headset.send(Kind::hello, 0, "{}");
  ASSERT_TRUE(headset.wait(Kind::welcome));
  // The app watches the headset's cast session.
  const std::string session = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  headset.send(Kind::castEvent, 0, R"({"type":"present","on":true,"name":"Quest 3"})");
  ASSERT_TRUE(appPeer->nextOf(Kind::castEvent));
  appPeer->send(Kind::castRequest, 0, nlohmann::json{{"type", "watch"}, {"session", session}});
  ASSERT_TRUE(headset.wait(Kind::castRequest));

  // A terminal request whose params nest 60,000 arrays, through the relay.
  headset.send(Kind::terminalRequest, 0,
               R"({"protocol":"pelk.terminal/2","type":"request","id":"deep","operation":"list","params":)" +
                   nestedArrays(60'000) + "}");
  auto reply = headset.wait(Kind::terminalReply, 10s);
  ASSERT_TRUE(reply) << service->stderrText();
  EXPECT_EQ("ombrel.invalid_request", nlohmann::json::parse(reply->text())["error"]["code"]);

  // Settings from the headset and from the app, and a cast offer, 100,000 deep.
  headset.send(Kind::settingsState, 0, nestedObjects(100'000));
  appPeer->send(Kind::settingsSet, 9, toBytes(R"({"values":)" + nestedObjects(100'000) + "}"));
  auto result = appPeer->nextOf(Kind::settingsSetResult, 10s);
  ASSERT_TRUE(result) << service->stderrText();
  EXPECT_EQ(9u, result->id);
  headset.send(Kind::castEvent, 0,
               R"({"type":"offer","session":")" + session + R"(","sdp":)" + nestedArrays(100'000) + "}");
  headset.send(Kind::castEvent, 0, R"({"type":"offer","session":")" + session + R"(","sdp":"v=0"})");
  auto offer = appPeer->nextOf(Kind::castEvent, 10s);
  ASSERT_TRUE(offer) << service->stderrText();
  EXPECT_EQ("v=0", json(*offer)["sdp"]);

  // Nothing deep was kept, and the next client is served.
  EXPECT_EQ(R"({"connected":false,"pending":{}})", freshSnapshot(mainPort));
  EXPECT_FALSE(service->waitExit(0ms));
}

TEST_F(RealService, StalledAndSilentConnectionsLoseTheirPlaces) {
  start();
  // Every place of the server taken: half of them by connections that said
  // hello and then stopped in the middle of a frame, half by connections that
  // say nothing at all.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> holders;
  auto hello = encodeFrame(Kind::hello, 0, 1, toBytes("{}"));
  auto half = encodeFrame(Kind::settingsState, 0, 2, toBytes(R"({"theme":"dark"})"));
  half.resize(half.size() / 2);
  for (size_t i = 0; i < kMaxClients; ++i) {
    auto& socket = holders.emplace_back(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), mainPort});
    if (i % 2 == 0) {
      asio::write(socket, asio::buffer(hello));
      asio::write(socket, asio::buffer(half));
    }
  }
  // The app is turned away while they hold on...
  ASSERT_FALSE(served(mainPort, 300ms)) << "the holders did not fill the server";
  // ...and served once their time is up.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return served(mainPort, 500ms); }, kHelloTimeLimit + kFrameTimeLimit))
      << service->stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::max(kHelloTimeLimit, kFrameTimeLimit) + 5s);
  // Each holder is closed: its stream ends (after the welcome of those that
  // said hello).
  for (auto& socket : holders) {
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + kFrameTimeLimit + 5s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ended = ::read(socket.native_handle(), buffer, sizeof buffer) <= 0;
    }
    EXPECT_TRUE(ended) << "a holder is still connected";
  }
  auto log = service->stderrText();
  EXPECT_NE(std::string::npos, log.find(": no hello within 10 s")) << log;
  EXPECT_NE(std::string::npos, log.find(": no complete frame within 10 s")) << log;
}

TEST_F(RealService, AnotherUsersConnectionFloodLeavesTheAppServed) {
  if (::getuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  start();
  const uint16_t port = mainPort;
  std::atomic<bool> flooding{true};
  // The flood: connections of another user, one after another, as fast as
  // they go, for as long as the app is measured.
  std::vector<std::thread> floods;
  std::atomic<int> welcomed{0}, refused{0};
  for (int t = 0; t < 4; ++t)
    floods.emplace_back([&] {
      int status = runAs(kOtherUser, [&] {
        auto until = std::chrono::steady_clock::now() + 6s;
        int count = 0;
        while (std::chrono::steady_clock::now() < until) {
          if (welcomedFrom(AF_INET, "127.0.0.1", port)) return 1;
          ++count;
        }
        return count > 50 ? 0 : 2;
      });
      (status == 0 ? refused : welcomed)++;
    });
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 5; ++i) {
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(served(port, 1000ms)) << "round " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    std::this_thread::sleep_for(200ms);
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(0, welcomed.load()) << "another user's client was served or flooded too slowly";
  EXPECT_EQ(4, refused.load());
}

TEST_F(RealService, TheAppAndAHeadsetAreServedWhileTwoHundredLocalClientsHoldConnections) {
  // The test plays Ombrel Desktop: the service's parent process, whose own
  // connections the kernel tells apart from any other program's.
  start({{"OMBREL_RELAY_HOST", "127.0.0.1:9"}}, {"--parent-pid", std::to_string(::getpid())});
  const uint16_t port = mainPort;
  ombrel::testing::ConnectionHolders holders(port, 200);

  // Another local program finds every place taken...
  ASSERT_TRUE(eventually([&] { return runAs(::getuid(), [&] { return welcomedFrom(AF_INET, "127.0.0.1", port) ? 1 : 0; }) == 0; }))
      << "the holders never filled the local places\n" << service->stderrText();
  // ...while the app connects again and again, and a headset through the
  // relay, and both are served at once.
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto app = this->app();
    auto welcome = app->nextOf(Kind::welcome, 10s);
    ASSERT_TRUE(welcome) << service->stderrText();
    EXPECT_TRUE(app->nextOf(Kind::settingsState, 10s)) << "the app is the settings hub's observer";
    if (round % 7 == 0) {
      Headset headset(*this);
      headset.send(Kind::hello, 0, R"({"desktop_settings":true})");
      EXPECT_TRUE(headset.wait(Kind::welcome, 10s)) << service->stderrText();
      EXPECT_TRUE(headset.appAvailability()) << service->stderrText();
    }
  }
  // The refusals of local programs are logged once.
  auto log = service->stderrText();
  const std::string refused = "main port: 32 local programs are connected; turning more away until one leaves";
  const auto first = log.find(refused);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(refused, first + 1), std::string::npos) << log;
}

TEST_F(RealService, LocalClientsOnEitherFamilyAreServedOnlyForThisUser) {
  start();
  struct Case {
    int family;
    const char* address;
  };
  const Case cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::ffff:127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const uint16_t port = mainPort;
    EXPECT_EQ(0, runAs(::getuid(), [&] { return welcomedFrom(c.family, c.address, port) ? 0 : 1; }))
        << service->stderrText();
    if (::getuid() == 0) {
      EXPECT_EQ(0, runAs(kOtherUser, [&] { return welcomedFrom(c.family, c.address, port) ? 1 : 0; }));
    }
  }
}

TEST_F(RealService, AClientClosedWithFramesQueuedJoinsNoHub) {
  start();
  auto appPeer = app();
  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({"desktop_settings":true})");
  auto availability = headset.appAvailability();
  ASSERT_TRUE(availability);
  ASSERT_EQ(R"({"connected":true})", availability->text());

  // A client reports settings 3,000 times and closes: each report is written
  // to the settings file, so most are still queued when the close arrives.
  {
    Peer quest(mainPort);
    for (int i = 0; i < 3000; ++i) quest.send(Kind::settingsState, 0, toBytes(R"({"n":)" + std::to_string(i) + "}"));
    quest.close();
  }
  waitUntilSettled(settingsFile);
  EXPECT_EQ(false, nlohmann::json::parse(freshSnapshot(mainPort))["connected"]);
  // The app's edits wait for the next headset instead of going to the closed one.
  appPeer->send(Kind::settingsSet, 3, R"({"values":{"theme":"dark"}})");
  ASSERT_TRUE(appPeer->nextOf(Kind::settingsSetResult));
  EXPECT_EQ(nlohmann::json({{"theme", "dark"}}), nlohmann::json::parse(freshSnapshot(mainPort))["pending"]);

  // The app leaves; a second one says hello behind slow frames and closes.
  appPeer->close();
  EXPECT_EQ(R"({"connected":false})", headset.wait(Kind::desktopSettingsAvailability)->text());
  {
    Peer late(mainPort);
    for (int i = 0; i < 3000; ++i) late.send(Kind::settingsState, 0, toBytes(R"({"n":)" + std::to_string(i) + "}"));
    late.hello({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
    late.close();
  }
  waitUntilSettled(settingsFile);
  EXPECT_FALSE(headset.wait(Kind::desktopSettingsAvailability, 300ms)) << "a closed app registered itself";
  // The headset's request is refused at once rather than left to expire.
  auto begin = std::chrono::steady_clock::now();
  headset.send(Kind::desktopSettingsRequest, 77, R"({"operation":"theme"})");
  auto refusal = headset.wait(Kind::desktopSettingsReply, 2000ms);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(77u, refusal->id);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(false, nlohmann::json::parse(freshSnapshot(mainPort))["connected"]);
}

TEST_F(RealService, StaleTemporariesOfTheSettingsFileAreRemovedAtStart) {
  // A writer that no longer runs, one that does (this test), and a file of another name.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::filesystem::create_directories(std::filesystem::path(settingsFile).parent_path());
  const std::string stale = settingsFile + ".tmp-" + std::to_string(gone) + "-17";
  const std::string live = settingsFile + ".tmp-" + std::to_string(::getpid()) + "-18";
  const std::string other = std::filesystem::path(settingsFile).parent_path() / "notes.json.tmp-1-1";
  for (auto& path : {stale, live, other}) std::ofstream(path) << "{";
  start();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
}
