// The headset links of the real service program, run as a child process.
#include "tests/support/free_port.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "service/links/link_service_test_support.hpp"

namespace fs = std::filesystem;
using namespace ombrel::testing;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

using Service = LinkService;

// Keeps just the permission bits, so a result can be compared with a literal such as 0600u. If
// stat fails, the expectation records it and the zeroed struct gives 0; the test goes on.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Returns what the command wrote to stdout, or an empty string if the pipe could not be opened.
// The exit status is dropped, so callers judge by the text, and stderr is included only if the
// command redirects it.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(ServiceLinks, LinkInfoMakesAFreshLinkDirectory) {
  Service service;
  auto configuration = service.linkInfo("10.1.2.3");
  EXPECT_EQ(configuration.host, "10.1.2.3");
  EXPECT_EQ(configuration.hosts.front(), "10.1.2.3");
  EXPECT_EQ(configuration.port, service.linkPort);
  EXPECT_EQ(modeOf(service.link), 0700u);
  EXPECT_EQ(modeOf(service.link + "/link.p12"), 0600u);
  EXPECT_EQ(modeOf(service.link + "/link-token"), 0600u);
  // The file holds the raw token bytes and nothing else, so it is read in binary and compared byte
  // for byte with the token in the printed configuration.
  std::ifstream in(service.link + "/link-token", std::ios::binary);
  std::string token((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token.substr(0, 4), "OMP1");
  EXPECT_EQ(std::vector<uint8_t>(token.begin(), token.end()), configuration.token);
  // Stable across runs; no listener is opened.
  EXPECT_EQ(service.linkInfo().fingerprint, configuration.fingerprint);

  // An unusable identity is fatal for --link-info.
  std::ofstream(service.link + "/link-token", std::ios::trunc) << "short";
  // Truncating keeps the file's 0600 mode, so the start fails on the content, 5 bytes where 32 are
  // expected, and not on permissions. The child is run directly because its exit code and both
  // output streams matter here.
  ChildProcess broken(service.options({"--link-info"}));
  EXPECT_EQ(broken.waitExit(), 1);
  EXPECT_NE(broken.stderrText().find("] fatal: Invalid relay token file\n"), std::string::npos) << broken.stderrText();
  EXPECT_EQ(broken.stdoutText(), "");
}

// One authenticated link stays open through the whole test. It carries both destinations, outlives
// the rule-breaking links below, and counts as the first of the eight peers at the end.
TEST(ServiceLinks, HeadsetReachesDestinationsThroughTheServiceRelay) {
  Service service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({"--tmux-sync-port", std::to_string(sync.port())}));
  ASSERT_TRUE(process.waitForStderr("] secure connection relay listening on " + std::to_string(service.linkPort) +
                                    " (LAN / hotspots / Bluetooth / ADB)"))
      << process.stderrText();
  // The main port is a separate listener with its own log line. Destination 2 and the direct
  // connection below both need it, so the relay's line alone is not enough.
  ASSERT_TRUE(process.waitForStderr("listening on port " + std::to_string(service.mainPort))) << process.stderrText();

  // The served certificate is converted to DER and hashed, and -r prints the digest first, so the
  // first 64 characters are the SHA-256 in hex. The empty stdin makes s_client end after the
  // handshake.
  auto digest = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(service.linkPort) +
                      " </dev/null 2>/dev/null | openssl x509 -outform DER | openssl dgst -sha256 -r");
  EXPECT_EQ(digest.substr(0, 64), configuration.fingerprint);

  HeadsetLink link(service.linkPort, configuration.fingerprint);
  ASSERT_TRUE(link.authenticate(configuration.token));
  // Destination 2: the main port. A hello that names the desktop app is
  // welcomed, but the relayed connection stays a headset: no speech status,
  // which the desktop app gets on a direct connection.
  ServiceChannel main(link, 2);
  ASSERT_TRUE(main.open());
  // Frame types of the main port's protocol, which travels inside the relay channel and is
  // separate from relay types such as kOpen and kData.
  constexpr uint8_t hello = 1, welcome = 2, speechStatus = 23;
  main.send(hello, 7, 1, R"({"client":"ombrel-mac-app"})");
  auto welcomed = main.waitFor(welcome, 5s);
  ASSERT_TRUE(welcomed) << process.stderrText();
  // Proving absence costs the full second whenever the test passes.
  EXPECT_FALSE(main.waitFor(speechStatus, 1s)) << "a relayed connection is a headset";
  {
    // The counterpart to the check above: the same hello bytes go straight to the main port over
    // plain TCP, which shows that the route, not the client name, decides whether the speech
    // status is sent.
    boost::asio::io_context context;
    tcp::socket direct(context);
    direct.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), service.mainPort));
    auto bytes = encodeServiceFrame(hello, 7, 1, R"({"client":"ombrel-mac-app"})");
    boost::asio::write(direct, boost::asio::buffer(bytes));
    bool sawStatus = false;
    std::vector<uint8_t> header(16);
    direct.non_blocking(false);
    // Other frames, such as the welcome, may come before the status, so up to four are examined.
    // Each body is read in full even though it is not used, or the next header would be read from
    // the wrong offset.
    for (int i = 0; i < 4 && !sawStatus; ++i) {
      boost::asio::read(direct, boost::asio::buffer(header));
      // The length is little-endian in bytes 0 to 3, and byte 4 is the type: 05 01 00 00 means 5 +
      // 256 = 261 body bytes. The top byte is cast first because shifting a promoted int by 24
      // could reach the sign bit.
      uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
      std::vector<uint8_t> body(length);
      boost::asio::read(direct, boost::asio::buffer(body));
      sawStatus = header[4] == speechStatus;
    }
    EXPECT_TRUE(sawStatus) << "the same hello on a direct connection is the desktop app's";
  }
  // Destination 1: the tmux sync port, here an echo server; data goes there and back.
  ASSERT_TRUE(link.openAndWait(1, kDestinationSync));
  link.data(1, "through the service");
  // 19 is the length of the text sent, so the read completes once the whole echo is back, however
  // it was split into frames.
  EXPECT_EQ(link.readChannel(1, 19, 5s), "through the service");
  link.ping();
  // Pings belong to the connection and not to a channel, so the pong is expected on channel 0,
  // although channels 1 and 2 are open.
  auto pong = link.waitFor(kPong, 0, 5s);
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->payload.empty());

  // Closing rules.
  for (auto [type, payload] : std::vector<std::pair<uint8_t, std::string>>{{kOpen, "\x03"}, {5, ""}, {kOpened, ""}}) {
    // Each violation ends its connection, so each case needs a fresh, authenticated link. The
    // cases are an open for destination 3, a frame of type 5, and an "opened" frame sent by the
    // headset side.
    HeadsetLink bad(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(bad.authenticate(configuration.token));
    bad.sendFrame(type, 1, payload);
    EXPECT_TRUE(bad.waitClosed(5s)) << int(type);
  }
  {
    HeadsetLink big(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(big.authenticate(configuration.token));
    // Two header bytes are overwritten after encoding and no payload follows, so the relay has to
    // close the connection on the header alone, without waiting for data.
    auto header = encodeRelayFrame(kData, 1, "");
    header[5] = 0x01;
    header[6] = 0x80;
    big.send(header);
    EXPECT_TRUE(big.waitClosed(5s));
  }
  {
    HeadsetLink many(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(many.authenticate(configuration.token));
    // Channels 1 to 32 must all open on one connection. The 33rd is sent without waiting for a
    // reply, because going over the limit ends the whole connection and does not merely refuse
    // that channel.
    for (uint32_t c = 1; c <= 32; ++c) ASSERT_TRUE(many.openAndWait(c, kDestinationSync)) << c;
    many.open(33, kDestinationSync);
    EXPECT_TRUE(many.waitClosed(5s));
  }
  // Eight peers at once, each past its first frame; the ninth is cancelled.
  std::vector<std::unique_ptr<HeadsetLink>> peers;
  // Seven are added because the link from the start of the test holds the eighth place. The ping
  // and its pong prove that the relay has handled a frame from each peer before the next one
  // connects.
  for (int i = 0; i < 7; ++i) {
    peers.push_back(std::make_unique<HeadsetLink>(service.linkPort, configuration.fingerprint));
    ASSERT_TRUE(peers.back()->authenticate(configuration.token));
    peers.back()->ping();
    ASSERT_TRUE(peers.back()->waitFor(kPong, 0, 5s));
  }
  // The refusal already shows while connecting: the constructor throws, before any token could be
  // sent.
  EXPECT_THROW(HeadsetLink(service.linkPort, configuration.fingerprint), HeadsetError);
  link.ping();
  EXPECT_TRUE(link.waitFor(kPong, 0, 5s)) << "the first peer is still served";
}

// The pairing window is a file in the link folder. The test plays the desktop app by writing it,
// and the running service picks it up when a headset sends a code.
TEST(ServiceLinks, PairingWithTheServiceProcess) {
  Service service;
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  auto window = service.link + "/link-pairing.json";
  // Writes a new window with no attempts used. The temporary stream is closed at the end of the
  // statement, so the file is complete before a headset connects.
  auto open = [&](const std::string& code) {
    std::ofstream(window, std::ios::trunc) << nlohmann::json{{"code", code}, {"expires", 4e9}, {"attempts", 0}}.dump();
  };

  open("246810");
  // Pairing uses a link that has not authenticated, since the token is what the headset is there
  // to get. The reply's text parses as a full link configuration carrying the service's existing
  // token.
  auto reply = HeadsetLink(service.linkPort, configuration.fingerprint).pair("246810", "Quest 3");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->magic, "OMPK");
  auto paired = LinkConfiguration::parse(reply->text);
  EXPECT_EQ(paired.fingerprint, configuration.fingerprint);
  EXPECT_EQ(paired.token, configuration.token);
  EXPECT_EQ(paired.host, "127.0.0.1");
  // A successful pairing uses up the window, which is why it is opened again for the wrong codes
  // below.
  EXPECT_FALSE(fs::exists(window));
  EXPECT_TRUE(process.waitForStderr("] paired headset \"Quest 3\"", 2000ms));

  open("246810");
  // Every attempt comes over a new connection, so the count of wrong codes must belong to the
  // window and not to the connection.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    auto wrong = HeadsetLink(service.linkPort, configuration.fingerprint).pair("111111");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->magic, "OMPE");
    EXPECT_EQ(wrong->text, "That code is not right. Check the code in Ombrel Desktop.");
    // A wrong code is answered only after about a second; 950 ms leaves a little slack. The five
    // attempts therefore take at least 4.75 s together.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
  }
  EXPECT_TRUE(process.waitForStderr("] pairing window closed after 5 wrong codes", 2000ms));
  // This is the right code, but the fifth wrong one closed the window, so the answer is the one
  // for no open window.
  auto closed = HeadsetLink(service.linkPort, configuration.fingerprint).pair("246810");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "Open Ombrel Desktop on your computer and click Pair a headset, then enter the code it shows.");
}

// Two limits are measured side by side: about 10 s for a headset that never sends its token, and
// about 30 s for an authenticated one that falls silent. Running one in a thread keeps the test
// near 30 s, not 40.
TEST(ServiceLinks, AuthenticationAndSilenceTimeOuts) {
  Service service;
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  std::thread silent([&] {
    // An exception that left the thread function would terminate the whole test program, so it is
    // turned into an ordinary test failure.
    try {
      HeadsetLink link(service.linkPort, configuration.fingerprint);
      ASSERT_TRUE(link.authenticate(configuration.token));
      link.ping();  // a first frame, then silence
      auto started = std::chrono::steady_clock::now();
      // The wait is longer than the upper bound checked below, so a connection that closes late is
      // reported with its measured time.
      EXPECT_TRUE(link.waitClosed(45s));
      auto elapsed = std::chrono::steady_clock::now() - started;
      EXPECT_GE(elapsed, 29s);
      EXPECT_LE(elapsed, 37s);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "silent headset: " << error.what();
    }
  });
  // The constructor finishes TLS, and no token follows. The clock starts after that, so the 9 to
  // 12 s cover only the wait for authentication.
  HeadsetLink quiet(service.linkPort, configuration.fingerprint);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet.waitClosed(20s));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 9s);
  EXPECT_LE(elapsed, 12s);
  // The thread uses this function's locals by reference and has to end before them. Its 30 s limit
  // must also have passed before the log is examined.
  silent.join();
  // The log line may come just after the connection's end.
  process.waitForStderr("nothing from the headset for 30 s");
  auto log = process.stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[\d\d:\d\d:\d\d\] relay authentication timed out after TLS\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[\d\d:\d\d:\d\d\] relay: nothing from the headset for 30 s; closing its connection\n)")))
      << log;
}

// Plain TCP connections to the link port that never finish TLS or never send
// the token: none of them may keep a headset with the token out.
TEST(ServiceLinks, IdleAndStalledConnectionsDoNotLockHeadsetsOut) {
  Service service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({"--tmux-sync-port", std::to_string(sync.port())}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();

  boost::asio::io_context context;
  const tcp::endpoint relay(boost::asio::ip::address_v4::loopback(), service.linkPort);
  // The sockets are returned by pointer so that callers can keep them: a connection stays open
  // only as long as its socket object lives.
  auto connect = [&] {
    auto socket = std::make_unique<tcp::socket>(context);
    socket->connect(relay);
    return socket;
  };
  // The clock starts before the TLS handshake, so the 2 s limit covers connecting, authenticating,
  // opening a channel and one echo. The link is closed on return and holds no peer place
  // afterwards.
  auto servedAtOnce = [&](const char* what) {
    auto started = std::chrono::steady_clock::now();
    HeadsetLink link(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(link.authenticate(configuration.token)) << what;
    ASSERT_TRUE(link.openAndWait(1, kDestinationSync)) << what;
    link.data(1, "served");
    EXPECT_EQ(link.readChannel(1, 6, 5s), "served") << what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << what;
  };

  // Eight that send nothing, and eight stalled in the TLS handshake (a
  // record header of a client hello and then silence).
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect());
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect());
    // The explicit size is needed because the bytes contain a zero; without it the string would
    // end after four. The header announces 0x0200 = 512 bytes and only one follows, so the relay
    // is left waiting for the rest.
    boost::asio::write(*held.back(), boost::asio::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  }
  // Eight that finished TLS and never sent the token.
  std::vector<std::unique_ptr<HeadsetLink>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<HeadsetLink>(service.linkPort, configuration.fingerprint));
  servedAtOnce("after 8 idle, 8 stalled and 8 silent connections");

  // A flood larger than the room for unauthenticated connections: the oldest
  // of them are dropped, and a headset is still served.
  for (int i = 0; i < 80; ++i) held.push_back(connect());
  servedAtOnce("after a flood of idle connections");
  // Polls without blocking: would_block means the connection is still open, while end of stream or
  // a reset means the relay ended it. A byte received also counts as open.
  auto closedByRelay = [&](tcp::socket& socket) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec && ec != boost::asio::error::would_block;
  };
  // Connections are appended in the order they were made, so the front one is the oldest and
  // should be the first to go.
  EXPECT_TRUE(eventually([&] { return closedByRelay(*held.front()); }, 3000ms)) << "the oldest idle connection is dropped";

  // A connection that never completes TLS is closed after a few seconds.
  auto late = connect();
  auto started = std::chrono::steady_clock::now();
  // Polling for up to 10 s, together with the lower bound below, accepts a close between 4 and 10
  // s after connecting. An immediate close would fail, since that would be a refusal and not a
  // timeout.
  EXPECT_TRUE(eventually([&] { return closedByRelay(*late); }, 10000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(process.waitForStderr("] relay handshake timed out\n", 2000ms)) << process.stderrText();

  // The eight places belong to token holders that sent frames; a ninth one
  // is refused and the first eight stay served.
  std::vector<std::unique_ptr<HeadsetLink>> peers;
  // All eight are created here, as the links made by servedAtOnce are gone. Idle connections are
  // still held open meanwhile, and they must not use up any of the eight places.
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<HeadsetLink>(service.linkPort, configuration.fingerprint));
    ASSERT_TRUE(peers.back()->authenticate(configuration.token)) << i;
    peers.back()->ping();
    ASSERT_TRUE(peers.back()->waitFor(kPong, 0, 5s)) << i;
  }
  // The refusal may show as an exception from the constructor or from authenticate, or as a false
  // result. All three leave this flag false.
  bool ninthServed = false;
  try {
    HeadsetLink ninth(service.linkPort, configuration.fingerprint);
    ninthServed = ninth.authenticate(configuration.token);
  } catch (const HeadsetError&) {
  }
  EXPECT_FALSE(ninthServed);
  peers.front()->ping();
  EXPECT_TRUE(peers.front()->waitFor(kPong, 0, 5s));
}

// With -brief, openssl prints a short summary that includes the protocol version. It goes to
// stderr, hence the redirection into the captured output.
std::string opensslHandshake(uint16_t port, const std::string& options) {
  return shell("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " " + options + " </dev/null 2>&1");
}

// The relay offers TLS 1.3, and on TLS 1.2 only ECDHE key exchange with AEAD
// ciphers.
TEST(ServiceLinks, RelayTlsSettings) {
  Service service;
  service.linkInfo();
  ChildProcess process(service.options({}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  // An accepted case also names the protocol version that must be negotiated. For refused cases
  // that field is empty and is not looked at.
  struct Case {
    std::string options;
    bool accepted;
    std::string protocol;
  };
  const std::vector<Case> cases = {
      {"-tls1_3", true, "TLSv1.3"},
      {"", true, "TLSv1.3"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true, "TLSv1.2"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true, "TLSv1.2"},
      {"-tls1_2 -cipher AES128-SHA", false, ""},             // static RSA, CBC
      {"-tls1_2 -cipher AES256-GCM-SHA384", false, ""},      // static RSA key exchange
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false, ""},   // CBC with SHA-1
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", false, ""},// CBC
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
  };
  for (const auto& c : cases) {
    auto out = opensslHandshake(service.linkPort, c.options);
    // The exit status is not available from shell(), so a handshake counts as accepted when the
    // summary names a protocol version.
    bool accepted = out.find("Protocol version: ") != std::string::npos;
    EXPECT_EQ(accepted, c.accepted) << c.options << "\n" << out;
    if (c.accepted) {
      EXPECT_NE(out.find("Protocol version: " + c.protocol), std::string::npos) << c.options << "\n" << out;
    }
  }
}

// Gives a process id that no longer belongs to a running process. _exit skips the exit handlers
// and stream buffers copied from the test program, and waitpid reaps the child, which would
// otherwise remain as a zombie and still look present.
pid_t finishedProcess() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Moves the modification time back an hour. For a folder this has to come after its content is
// written, because adding an entry sets the time again.
void makeOld(const fs::path& path) {
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path, old);
}

// The link folder is ours and private, and its secret files too.
TEST(ServiceLinks, LinkFolderProtection) {
  {
    // An existing folder open to everyone is made private.
    Service service;
    fs::create_directories(service.link);
    fs::permissions(service.link, fs::perms::all);
    service.linkInfo();
    EXPECT_EQ(modeOf(service.link), 0700u);
  }
  {
    // A planted token readable by others, with a value someone knows, is replaced.
    Service service;
    // The first run creates the identity. Comparing its fingerprint with the later one shows that
    // only the token is replaced and the certificate is kept.
    auto first = service.linkInfo();
    std::string known(32, 'k');
    std::ofstream(service.link + "/link-token", std::ios::trunc | std::ios::binary) << known;
    fs::permissions(service.link + "/link-token", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                      fs::perms::others_read);
    // A token that was exposed is not fatal, unlike the cases below: the run succeeds, reports it
    // on stderr and writes a new token with private permissions.
    ChildProcess info(service.options({"--link-info"}));
    ASSERT_EQ(info.waitExit(), 0) << info.stderrText();
    EXPECT_NE(info.stderrText().find("link token file was not private"), std::string::npos) << info.stderrText();
    auto replaced = service.linkInfo();
    EXPECT_EQ(replaced.fingerprint, first.fingerprint);
    EXPECT_NE(replaced.token, std::vector<uint8_t>(known.begin(), known.end()));
    EXPECT_EQ(modeOf(service.link + "/link-token"), 0600u);
  }
  // Each case prepares a link folder that the service must refuse. The plant function changes only
  // the file system, and the line is text expected in the fatal message.
  struct Refused {
    const char* what;
    std::function<void(const Service&)> plant;
    std::string line;
  };
  const std::vector<Refused> refused = {
      {"symlinked folder",
       [](const Service& s) {
         fs::create_directories(s.dir.path() + "/elsewhere");
         fs::create_directory_symlink(s.dir.path() + "/elsewhere", s.link);
       },
       " is a symbolic link; refusing to use it\n"},
      {"dangling symlinked folder",
       [](const Service& s) {
         // The link's target does not exist, so a check that follows links would report nothing
         // there. The emptiness check at the end shows that the target was not created through the
         // link.
         fs::create_directories(s.dir.path() + "/elsewhere");
         fs::create_directory_symlink(s.dir.path() + "/elsewhere/not-yet", s.link);
       },
       " is a symbolic link; refusing to use it\n"},
      {"folder of another user",
       [](const Service& s) {
         fs::create_directories(s.link);
         ASSERT_EQ(::chown(s.link.c_str(), 65534, 65534), 0);
       },
       " belongs to another user; refusing to use it\n"},
      {"identity readable by others",
       [](const Service& s) {
         // A real run first creates a valid identity, so the added read permission is the only
         // thing wrong with the folder.
         s.linkInfo();
         fs::permissions(s.link + "/link.p12", fs::perms::others_read, fs::perm_options::add);
       },
       "link.p12 is not private"},
      {"passphrase file of another user",
       [](const Service& s) {
         s.linkInfo();
         ASSERT_EQ(::chown((s.link + "/link-passphrase").c_str(), 65534, 65534), 0);
       },
       "link-passphrase is not private"},
  };
  for (const auto& c : refused) {
    if (std::string(c.what) == "folder of another user" && ::geteuid() != 0) continue;  // needs chown
    Service service;
    c.plant(service);
    // Both ways of starting must refuse: printing the link information and running the service,
    // which is the empty option list. They share one folder, so the first refusal must not repair
    // or replace what was planted.
    for (const auto& mode : std::vector<std::vector<std::string>>{{"--link-info"}, {}}) {
      ChildProcess process(service.options(mode));
      EXPECT_EQ(process.waitExit(), 1) << c.what;
      auto log = process.stderrText();
      EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] fatal: The link )"))) << c.what << "\n" << log;
      EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
    }
    // The search matches both symlink cases, the one with an existing target and the dangling one.
    if (std::string(c.what).find("symlinked folder") != std::string::npos) {
      EXPECT_TRUE(fs::is_empty(service.dir.path() + "/elsewhere")) << "nothing is written through the link";
    }
  }
}

// What a crash leaves in the link folder is removed at the next start, even
// when the crash was a moment ago; other files stay.
TEST(ServiceLinks, CrashDebrisIsRemovedAtStart) {
  Service service;
  auto configuration = service.linkInfo();
  auto link = fs::path(service.link);
  auto dead = std::to_string(finishedProcess());
  auto self = std::to_string(::getpid());
  // The flag tells whether the next start should remove the file. Temporary names carry their
  // writer's process id after "tmp-", so the same kind of file is debris if that process is gone
  // and is kept if it still runs.
  const std::vector<std::pair<fs::path, bool>> planted = {
      {link / ("link-token.tmp-" + dead + "-12345"), true},
      {link / ("link-pairing.json.tmp-" + dead + "-9"), true},
      {link / ("link-token.tmp-" + self + "-77"), false},  // its writer is alive
      {link / ".link-passphrase.0A1B2C3D-0000-4000-8000-00000000ABCD", true},
      {link / "notes.txt", false},
  };
  for (auto& [path, removed] : planted) {
    std::ofstream(path) << "x";
    makeOld(path);
  }
  auto staleStaging = link / "5E0C4A1D-7F1B-4B3A-9A8E-1D2C3B4A5F60";
  fs::create_directory(staleStaging);
  std::ofstream(staleStaging / "identity.p12") << "half an identity";
  // Has to follow the write above, which set the folder's modification time to now.
  makeOld(staleStaging);
  auto emptyStaging = link / "6E0C4A1D-7F1B-4B3A-9A8E-1D2C3B4A5F61";
  fs::create_directory(emptyStaging);
  makeOld(emptyStaging);
  // This one is not made old: an empty staging folder must go even if it was created a moment ago.
  auto freshStaging = link / "7E0C4A1D-7F1B-4B3A-9A8E-1D2C3B4A5F62";
  fs::create_directory(freshStaging);
  // The name has the same form as the staging folders and the age is the same. Only the content
  // differs, so the name alone must not be enough for a folder to be deleted.
  auto foreignFolder = link / "8E0C4A1D-7F1B-4B3A-9A8E-1D2C3B4A5F63";
  fs::create_directory(foreignFolder);
  std::ofstream(foreignFolder / "keep.txt") << "not ours";
  makeOld(foreignFolder);

  // This call is the start that does the cleaning. It must also return the token from before, so
  // the real files survive.
  EXPECT_EQ(service.linkInfo().token, configuration.token);
  for (auto& [path, removed] : planted) EXPECT_EQ(fs::exists(path), !removed) << path;
  EXPECT_FALSE(fs::exists(staleStaging));
  EXPECT_FALSE(fs::exists(emptyStaging));
  EXPECT_FALSE(fs::exists(freshStaging)) << "starts stage under the folder's lock, so no start is under way";
  EXPECT_TRUE(fs::exists(foreignFolder / "keep.txt"));
}

TEST(ServiceLinks, BusyLinkPortIsFatal) {
  Service service;
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port, which is then given to the service. The acceptor
  // stays open until the test ends, so the port is taken for the child's whole run.
  tcp::acceptor busy(context, tcp::endpoint(tcp::v6(), 0));
  service.linkPort = busy.local_endpoint().port();
  ChildProcess process(service.options({}));
  EXPECT_EQ(process.waitExit(), 1);
  EXPECT_NE(process.stderrText().find("] fatal: secure relay failed: Address already in use\n"), std::string::npos)
      << process.stderrText();
}

}  // namespace
