// The headset sees its terminals: the real service program started with its
// defaults, a headset paired with the link relay, TLS to the terminal sync
// inside destination 1 of the relay, pairing by code approved over the
// control socket, the real session's topology and rows, typed input echoed
// back, the token accepted on the next connection and refused once revoked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "tests/e2e/terminal_road.hpp"

using namespace ombrel::e2e;

namespace {

// An empty text fails on the length, and uppercase digits fail too, so "AB" repeated 32 times is
// refused.
bool isHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each braced block ends one connection before the next step starts, while `again` sits outside
// the blocks because the last step types through it after the revocation. ASSERT guards whatever
// later lines dereference; EXPECT lets the remaining checks run.
TEST(TerminalSyncEndToEnd, AHeadsetPairsThroughTheRelayWatchesTypesReconnectsAndIsRevoked) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  auto configuration = service.pairLink();
  ASSERT_TRUE(configuration) << service.log();

  // The same string goes into the headset's hello and into the approve command, which is how the
  // operator's approval finds this request.
  const std::string code = "482913";
  std::string token, deviceId, sessionName;
  {
    SyncHeadset headset(service, *configuration);
    // An empty token with a code asks for pairing; later connections send the reverse, a token
    // with an empty code.
    headset.hello("", code);
    auto waiting = headset.tls->read(20s);
    ASSERT_TRUE(waiting && waiting->has_welcome()) << service.log();
    EXPECT_FALSE(waiting->welcome().paired()) << "the request waits for the desktop app";
    EXPECT_EQ(waiting->welcome().token(), "");

    ControlClient control(service.controlSocket());
    // Polled, because the control socket answers on its own connection and approval below needs
    // the request to be listed already.
    ASSERT_TRUE(eventually([&] { return control.ask({{"cmd", "waiting"}})["waiting"] == 1; }));
    auto status = control.ask({{"cmd", "status"}});
    ASSERT_EQ(status["pending"].size(), 1u) << status.dump();
    EXPECT_EQ(status["pending"][0]["name"], "Quest 3");
    // Listed from the headset's own connection to the link relay.
    EXPECT_EQ(status["pending"][0]["peer"], "127.0.0.1:" + std::to_string(headset.link.localEndpoint().port()));
    EXPECT_EQ(status["listen"], "127.0.0.1:" + std::to_string(service.syncPort));
    EXPECT_EQ(status["fingerprint"], headset.tls->peerFingerprint()) << "the headset met the sync's own certificate";

    auto approved = control.ask({{"cmd", "approve"}, {"code", code}});
    ASSERT_EQ(approved["ok"], true) << approved.dump();
    deviceId = approved["device"]["id"].get<std::string>();

    // The second Welcome arrives on the same connection without another hello: approval alone
    // turns the waiting headset into a paired one.
    auto welcome = headset.until([](const gen::Frame& f) { return f.has_welcome(); });
    ASSERT_TRUE(welcome) << service.log();
    EXPECT_TRUE(welcome->welcome().paired());
    token = welcome->welcome().token();
    EXPECT_TRUE(isHex64(token)) << token;
    sessionName = welcome->welcome().session_name();
    EXPECT_EQ(sessionName, "main") << "the service's default session";
    EXPECT_EQ(welcome->welcome().protocol_version(), 1u);
    EXPECT_EQ(welcome->welcome().server(), "ombrel-tmux-sync/0.2.0");

    // A topology without terminals is passed over, since terminals(0) below needs at least one
    // entry.
    auto topology =
        headset.until([](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
    ASSERT_TRUE(topology) << "the real session's topology, with its first terminal\n" << service.log();
    const uint32_t terminal = topology->topology().terminals(0).id();

    headset.attach(terminal);
    auto rows = headset.until([&](const gen::Frame& f) { return f.has_rows() && f.rows().terminal() == terminal; });
    ASSERT_TRUE(rows) << service.log();
    EXPECT_GT(rows->rows().cols(), 0u);
    EXPECT_GT(rows->rows().rows(), 0u);

    // The carriage return stands for the Enter key; without it the shell would keep the line
    // unexecuted and no output row would come.
    headset.type(terminal, "echo ombrel\r");
    // The typed line shows "echo ombrel"; the shell's answer is a row that is
    // exactly "ombrel".
    auto echoed = headset.until([&](const gen::Frame& f) {
      if (!f.has_rows() || f.rows().terminal() != terminal) return false;
      // A row's text is split over runs, so they are joined and trailing blanks dropped before
      // comparing. A row "ombrel   " becomes "ombrel" and matches, while the typed "echo ombrel"
      // stays longer and doesn't, so only the shell's output satisfies the test.
      for (const auto& row : f.rows().dirty()) {
        std::string text;
        for (const auto& run : row.runs()) text += run.text();
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (text == "ombrel") return true;
      }
      return false;
    });
    EXPECT_TRUE(echoed) << "the shell's output comes back as rows\n" << service.log();

    // Asked while the headset is still connected, as its block has not ended; that is why one
    // headset is expected here.
    status = control.ask({{"cmd", "status"}});
    EXPECT_EQ(status["session"], sessionName);
    EXPECT_EQ(status["headsets"].size(), 1u) << status.dump();
    ASSERT_EQ(status["devices"].size(), 1u) << status.dump();
    EXPECT_EQ(status["devices"][0]["name"], "Quest 3");
    EXPECT_GE(status["screens"].get<int>(), 1);
  }

  // devices.json holds the approval, owner-only.
  struct stat info {};
  // A failed stat would leave `info` zeroed and make the mode check meaningless, hence ASSERT.
  ASSERT_EQ(::stat((service.stateDir() / "devices.json").c_str(), &info), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, and any group or
  // other permission would show up as a difference.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The token opens the next connection at once: no pairing wait.
  SyncHeadset again(service, *configuration, 3);
  uint32_t terminal = 0;
  {
    // Timing starts before the hello. The read itself tolerates 10 s, so a Welcome after 7 s would
    // be received but still fail the 5 s limit below.
    auto started = Clock::now();
    again.hello(token, "");
    auto welcome = again.tls->read(10s);
    ASSERT_TRUE(welcome && welcome->has_welcome()) << service.log();
    EXPECT_TRUE(welcome->welcome().paired());
    EXPECT_EQ(welcome->welcome().token(), "") << "a known device gets no new token";
    EXPECT_EQ(welcome->welcome().session_name(), sessionName);
    EXPECT_LT(Clock::now() - started, 5s);
    auto topology = again.until([](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
    ASSERT_TRUE(topology);
    terminal = topology->topology().terminals(0).id();
    again.attach(terminal);
    ASSERT_TRUE(again.until([&](const gen::Frame& f) { return f.has_rows() && f.rows().terminal() == terminal; }));
  }

  {
    ControlClient control(service.controlSocket());
    // Revocation goes by the device id that the approve answer returned, not by the token or the
    // name.
    auto revoked = control.ask({{"cmd", "revoke"}, {"device", deviceId}});
    ASSERT_EQ(revoked["ok"], true) << revoked.dump();
    EXPECT_EQ(revoked["device"]["id"], deviceId);
    EXPECT_TRUE(control.ask({{"cmd", "status"}})["devices"].empty());
  }
  {
    // A revoked device is refused with a Bye and the stream ends.
    SyncHeadset refused(service, *configuration, 5);
    // This is the very token that `again` was welcomed with, so the revocation is the only thing
    // that changed.
    refused.hello(token, "");
    auto bye = refused.tls->read(10s);
    ASSERT_TRUE(bye) << service.log();
    ASSERT_TRUE(bye->has_bye()) << bye->DebugString();
    EXPECT_EQ(bye->bye().reason(), "not paired: connect with a six-digit pairing code");
    EXPECT_TRUE(refused.tls->ended(10s));
  }
  {
    // So is a made-up token.
    SyncHeadset stranger(service, *configuration, 7);
    // Sixty-four times 'a' has the shape isHex64 accepts, so the refusal can't be put down to a
    // wrong length or alphabet.
    stranger.hello(std::string(64, 'a'), "");
    auto bye = stranger.tls->read(10s);
    ASSERT_TRUE(bye && bye->has_bye());
  }
  // Revoking refuses the next connection but leaves the running session on.
  again.type(terminal, "echo still-$((40+2))\r");
  EXPECT_TRUE(again.until([&](const gen::Frame& f) {
    return f.has_rows() && f.rows().terminal() == terminal && rowText(f.rows()).find("still-42") != std::string::npos;
  })) << service.log();
}

// One pairing request goes through a wrong approval and then a rejection, after which the same
// link has to carry a new channel. Nothing may be left in the device list.
TEST(TerminalSyncEndToEnd, ARejectedPairingEndsWithByeAndTheRelayKeepsServing) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  auto configuration = service.pairLink("246801");
  ASSERT_TRUE(configuration) << service.log();

  SyncHeadset headset(service, *configuration);
  headset.hello("", "111222");
  auto waiting = headset.tls->read(20s);
  ASSERT_TRUE(waiting && waiting->has_welcome());
  EXPECT_FALSE(waiting->welcome().paired());

  ControlClient control(service.controlSocket());
  // Without this wait the reject below could run before the request is listed and count 0 instead
  // of 1.
  ASSERT_TRUE(eventually([&] { return control.ask({{"cmd", "waiting"}})["waiting"] == 1; }));
  // A wrong code approves nothing.
  auto wrong = control.ask({{"cmd", "approve"}, {"code", "999999"}});
  EXPECT_EQ(wrong["ok"], false) << wrong.dump();
  // The count of 1 also shows that the wrong code left the request pending rather than using it
  // up.
  EXPECT_EQ(control.ask({{"cmd", "reject"}})["rejected"], 1);

  auto bye = headset.until([](const gen::Frame& f) { return f.has_bye(); });
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->bye().reason(), "pairing rejected");
  EXPECT_TRUE(control.ask({{"cmd", "status"}})["devices"].empty());

  // The same link still carries another sync channel.
  ASSERT_TRUE(headset.link.openAndWait(9, ombrel::testing::kDestinationSync, 10s));
  // A full handshake on a newly opened channel shows that the Bye ended one stream and not the
  // link under it; the ping then checks the link itself.
  ChannelTls second(headset.link, 9);
  EXPECT_TRUE(second.handshake());
  headset.link.ping();
  EXPECT_TRUE(headset.link.waitFor(ombrel::testing::kPong, 0, 10s));
}


// One line to a local socket of the service and the line it answers.
std::optional<nlohmann::json> askLine(const fs::path& path, const std::string& line) {
  try {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint(path.string()));
    boost::asio::write(socket, boost::asio::buffer(line));
    std::string buffer;
    size_t n = boost::asio::read_until(socket, boost::asio::dynamic_buffer(buffer), '\n');
    // `n` counts up to and including the newline, and the buffer may hold bytes beyond it. For the
    // nine bytes of {"ok":1} plus newline, n is 9 and the first 8 are parsed.
    return nlohmann::json::parse(buffer.substr(0, n - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(TerminalSyncEndToEnd, DeeplyNestedLinesOnTheLocalSocketsAreRefusedAndServiceGoesOn) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  const fs::path terminals = service.stateDir() / "terminals.sock";
  // Connecting before the socket file exists would make askLine return nullopt and look like a
  // refusal to answer.
  ASSERT_TRUE(eventually([&] { return fs::exists(terminals); }, 20s)) << service.log();
  // The brackets balance, so the text is valid JSON and depth is the only thing wrong with it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');

  // The terminal service socket: a request whose id nests 100,000 arrays.
  auto refused = askLine(terminals, R"({"id":)" + deep + R"(,"operation":"frobnicate"})" "\n");
  ASSERT_TRUE(refused) << service.log();
  EXPECT_EQ(false, (*refused)["ok"]);
  EXPECT_EQ("each request is one JSON object per line", (*refused)["error"]["message"]);
  // The same unknown operation with a plain id gets past parsing and fails on its name, which
  // proves the service survived and still tells the two errors apart.
  auto next = askLine(terminals, R"({"id":1,"operation":"frobnicate"})" "\n");
  ASSERT_TRUE(next) << service.log();
  EXPECT_EQ("operation.unsupported", (*next)["error"]["code"]);

  // The sync control socket.
  auto bad = askLine(service.controlSocket(), R"({"cmd":"status","x":)" + deep + "}\n");
  ASSERT_TRUE(bad) << service.log();
  EXPECT_EQ(false, (*bad)["ok"]);
  EXPECT_NE(std::string::npos, bad->dump().find("recursion limit exceeded")) << bad->dump();
  auto status = askLine(service.controlSocket(), R"({"cmd":"status"})" "\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(true, (*status)["ok"]);
}

// The terminals folder holds what the terminal service writes when it
// writes it: tmux.conf at every start; state.json once something is stored
// (here the focused workspace); filters.json only when the user puts one there.
TEST(TerminalSyncEndToEnd, TheTerminalsFolderGetsTheStoreOnceAWorkspaceIsFocused) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  const fs::path folder = service.stateDir() / "terminals";
  auto names = [&] {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder yields an empty set instead of an exception,
    // and the comparison then reports it.
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path().filename().string());
    return out;
  };
  // Comparing whole sets catches a file too many as well as one missing.
  EXPECT_EQ(names(), (std::set<std::string>{"tmux.conf"}));
  const fs::path terminals = service.stateDir() / "terminals.sock";
  auto snapshot = askLine(terminals, R"({"id":1,"operation":"session.snapshot"})" "\n");
  ASSERT_TRUE(snapshot && (*snapshot)["ok"] == true) << (snapshot ? snapshot->dump() : service.log());
  // A reference into `snapshot`, which therefore has to stay alive and unchanged while it is used.
  const auto& workspaces = (*snapshot)["result"]["workspaces"];
  ASSERT_TRUE(workspaces.is_array() && !workspaces.empty()) << snapshot->dump();
  const std::string workspace = workspaces[0]["id"];
  nlohmann::json focus = {{"id", 2},
                          {"operation", "workspace.focus"},
                          {"idempotency_key", "focus-once"},
                          {"params", {{"workspace", workspace}}}};
  auto focused = askLine(terminals, focus.dump() + "\n");
  ASSERT_TRUE(focused && (*focused)["ok"] == true) << (focused ? focused->dump() : service.log());
  // Checked without polling: state.json has to be there by the time the focus request is answered.
  EXPECT_EQ(names(), (std::set<std::string>{"tmux.conf", "state.json"}));
  std::ifstream in(folder / "state.json");
  const auto stored = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(stored["focused_workspace"], workspace) << stored.dump();
}

}  // namespace
