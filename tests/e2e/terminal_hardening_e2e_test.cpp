// The terminal road under peers that misbehave, through the real service
// program and its ombrel-tmux server: a restart on the same ports with the
// tmux server still running, other users on the sync port, bare frame
// headers, a headset that stops reading during a flood, and a burst of
// keystrokes. Headsets here speak TLS straight to the sync port on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "tests/e2e/terminal_road.hpp"
#include "tests/support/process_usage.hpp"

using namespace ombrel::e2e;

namespace {

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A headset on a TLS connection of its own to the sync port. The socket is
// non-blocking; every wait is bounded.
class DirectHeadset {
 public:
  explicit DirectHeadset(uint16_t port) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to the sync port");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    auto deadline = Clock::now() + 10s;
    for (;;) {
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) break;
      if (!wait(SSL_get_error(ssl_, rc), deadline)) throw std::runtime_error("TLS with the sync port failed");
    }
  }
  ~DirectHeadset() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  DirectHeadset(const DirectHeadset&) = delete;

  // Writes every byte; frames that arrive meanwhile are kept for read().
  bool write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size()) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written) == 1) {
        done += written;
        continue;
      }
      int error = SSL_get_error(ssl_, 0);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
      drainReadable();
      if (!wait(SSL_ERROR_WANT_WRITE, deadline, true)) return false;
    }
    return true;
  }
  bool send(const gen::Frame& frame) { return write(pelk_proto::framing::encode_routed_frame(frame)); }

  // The next frame within `limit`; nullopt on time-out or the end.
  std::optional<gen::Frame> read(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto frame = takeFrame()) return frame;
      if (closed_ || !fill(deadline)) return std::nullopt;
    }
  }
  template <class F>
  std::optional<gen::Frame> until(F want, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto frame = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!frame) return std::nullopt;
      if (want(*frame)) return frame;
    }
    return std::nullopt;
  }

  // True once the connection has ended within `limit` (frames are read and dropped).
  bool ended(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline) {
      plain_.clear();
      fill(deadline);
    }
    return closed_;
  }

  void hello(const std::string& token, const std::string& code) { send(helloFrame(token, code)); }

 private:
  bool wait(int sslError, Clock::time_point deadline, bool forWrite = false) {
    short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    if (forWrite) events = POLLOUT | POLLIN;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, int(std::min<long>(left, 1000))) >= 0 && Clock::now() < deadline;
  }
  void drainReadable() {
    uint8_t buffer[65536];
    size_t got = 0;
    while (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) plain_.insert(plain_.end(), buffer, buffer + got);
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN || SSL_get_error(ssl_, 0) == SSL_ERROR_SYSCALL ||
        SSL_get_error(ssl_, 0) == SSL_ERROR_SSL)
      closed_ = true;
    ERR_clear_error();
  }
  bool fill(Clock::time_point deadline) {
    size_t before = plain_.size();
    while (plain_.size() == before && !closed_) {
      drainReadable();
      if (plain_.size() != before || closed_) break;
      if (!wait(SSL_ERROR_WANT_READ, deadline)) return false;
    }
    return true;
  }
  std::optional<gen::Frame> takeFrame() {
    if (plain_.size() < pelk_proto::framing::kHeaderSize) return std::nullopt;
    auto header = pelk_proto::framing::Header::read(plain_.data());
    size_t whole = pelk_proto::framing::kHeaderSize + header.length;
    if (plain_.size() < whole) return std::nullopt;
    auto decoded = pelk_proto::framing::decode_frame(std::span<const uint8_t>(plain_.data(), whole));
    plain_.erase(plain_.begin(), plain_.begin() + long(whole));
    if (!decoded) return gen::Frame();
    return decoded->frame;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> plain_;
  bool closed_ = false;
};

// Pairs a headset by code, approved over the control socket; its token.
std::string pair(ServiceRun& service) {
  DirectHeadset headset(service.syncPort);
  headset.hello("", "246810");
  auto waiting = headset.read(20s);
  if (!waiting || !waiting->has_welcome()) return {};
  ControlClient control(service.controlSocket());
  if (!eventually([&] { return control.ask({{"cmd", "waiting"}})["waiting"] == 1; })) return {};
  if (control.ask({{"cmd", "approve"}, {"code", "246810"}})["ok"] != true) return {};
  auto welcome = headset.until([](const gen::Frame& f) { return f.has_welcome(); });
  return welcome ? welcome->welcome().token() : std::string();
}

// A paired headset with its session open and the first terminal's id.
struct Session {
  std::unique_ptr<DirectHeadset> headset;
  uint32_t terminal = 0;
};
Session openSession(ServiceRun& service, const std::string& token) {
  Session s;
  s.headset = std::make_unique<DirectHeadset>(service.syncPort);
  s.headset->hello(token, "");
  auto welcome = s.headset->read(10s);
  if (!welcome || !welcome->has_welcome() || !welcome->welcome().paired()) return s;
  auto topology = s.headset->until([](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
  if (topology) s.terminal = topology->topology().terminals(0).id();
  return s;
}

// Socket inodes a process holds.
std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) out.insert(target.string());
  }
  return out;
}

// Resident memory of a process in MiB.
double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Resident memory once the service has finished starting (its speech model
// and the rest load in the background): two readings a second apart agree
// within 2 MiB.
double settledResidentMiB(pid_t pid) {
  double last = residentMiB(pid);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    const double now = residentMiB(pid);
    if (std::abs(now - last) < 2.0) return now;
    last = now;
  }
  return last;
}

pid_t tmuxServerPid(ServiceRun& service) {
  ombrel::testing::ChildProcess::Options options;
  options.arguments = {kTmuxProgram, "-S", service.tmuxSocket().string(), "display-message", "-p", "#{pid}"};
  options.pipeStdin = false;
  ombrel::testing::ChildProcess child(std::move(options));
  child.waitExit(10s);
  std::string out = child.stdoutText();
  return out.empty() ? -1 : pid_t(std::stol(out));
}

// Key input frames no headset should send, one after another: each is
// refused (unknown keys), dropped (a body that is not UTF-8, a key the pane
// cannot take) or typed (the good keys among them).
std::vector<gen::Frame> badKeyFrames(uint32_t terminal) {
  std::vector<gen::Frame> frames;
  auto keys = [&](std::vector<std::pair<std::string, uint32_t>> presses) {
    gen::Frame frame;
    frame.mutable_input()->set_terminal(terminal);
    for (auto& [key, mods] : presses) {
      auto* press = frame.mutable_input()->add_keys();
      press->set_key(key);
      press->set_mods(mods);
    }
    frames.push_back(std::move(frame));
  };
  keys({{"", 0}});
  keys({{"NoSuchKey", 0}});
  keys({{std::string(100000, 'k'), 0}});
  keys({{std::string("\0x", 2), 0}});
  keys({{"Enter", 0xffffffffu}});
  keys({{"C-", 0}});
  keys({{"F99", 0}});
  keys({{"\xff\xfe\xc0", 0}});  // not UTF-8: the frame does not decode
  keys({{"a", 0}, {"NoSuchKey", 0}, {"b", 0}});
  keys({{";", 0}});
  keys({{"-t", 0}});
  keys({{"\\;", 0}});
  keys({{"Enter", 0}});
  keys(std::vector<std::pair<std::string, uint32_t>>(20000, {"x", 0}));
  return frames;
}
// What the pane's raw `cat` receives of them.
const std::string kBadKeysTyped = ";\r" + std::string(20000, 'x');

// Sends the bad key frames on a session whose pane runs `cat` into a file,
// then text and a ping: the text arrives after exactly the good keys, the
// ping is answered, and no key name was typed.
template <class Headset>
void expectBadKeysLeaveTheSessionServed(ServiceRun& service, Headset& headset, uint32_t terminal,
                                        const std::function<void(const gen::Frame&)>& send) {
  const fs::path received = fs::path(service.home()) / "bad-keys.txt";
  gen::Frame start;
  start.mutable_input()->set_terminal(terminal);
  start.mutable_input()->set_text("stty raw -echo; cat > " + received.string() + "\r");
  send(start);
  ASSERT_TRUE(eventually([&] { return fs::exists(received); })) << service.log();
  auto contents = [&] {
    std::ifstream in(received);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& frame : badKeyFrames(terminal)) send(frame);
  gen::Frame after;
  after.mutable_input()->set_terminal(terminal);
  after.mutable_input()->set_text("after\r");
  send(after);
  const std::string expected = kBadKeysTyped + "after\r";
  EXPECT_TRUE(eventually(
      [&] {
        headset.until([](const gen::Frame&) { return true; }, 10ms);  // keep taking the rows
        return contents().size() >= expected.size();
      },
      60s))
      << contents().size() << " of " << expected.size() << " bytes arrived\n" << service.log();
  const std::string got = contents();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the pane received " << got.substr(0, 200);
  for (const char* name : {"C-M-S-Enter", "NoSuchKey", "Enter", "F99"})
    EXPECT_EQ(got.find(name), std::string::npos) << name << " was typed";

  gen::Frame ping;
  ping.mutable_ping()->set_nonce(4242);
  ping.mutable_ping()->set_sent_ns(7);
  send(ping);
  auto pong = headset.until([](const gen::Frame& f) { return f.has_pong(); }, 20s);
  ASSERT_TRUE(pong) << "no pong after the bad keys\n" << service.log();
  EXPECT_EQ(pong->pong().nonce(), 4242u);
  EXPECT_EQ(pong->pong().sent_ns(), 7u);
  // The frame that did not decode is named once in the log.
  EXPECT_NE(service.log().find("sent a frame that does not decode"), std::string::npos) << service.log();
  ControlClient control(service.controlSocket());
  EXPECT_EQ(control.ask({{"cmd", "status"}})["headsets"].size(), 1u) << "the headset is still joined";
}

TEST(TerminalHardening, BadKeyFramesOnTheSyncPortLeaveTheSessionTyping) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string token = pair(service);
  ASSERT_FALSE(token.empty());
  Session session = openSession(service, token);
  ASSERT_NE(session.terminal, 0u);
  auto& headset = *session.headset;
  expectBadKeysLeaveTheSessionServed(service, headset, session.terminal,
                                     [&](const gen::Frame& frame) { ASSERT_TRUE(headset.send(frame)); });
}

TEST(TerminalHardening, BadKeyFramesThroughTheRelayLeaveTheSessionTyping) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  auto configuration = service.pairLink();
  ASSERT_TRUE(configuration) << service.log();
  const std::string token = pair(service);
  ASSERT_FALSE(token.empty());
  SyncHeadset headset(service, *configuration);
  headset.hello(token, "");
  auto welcome = headset.tls->read(10s);
  ASSERT_TRUE(welcome && welcome->has_welcome() && welcome->welcome().paired()) << service.log();
  auto topology = headset.until([](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
  ASSERT_TRUE(topology) << service.log();
  expectBadKeysLeaveTheSessionServed(service, headset, topology->topology().terminals(0).id(),
                                     [&](const gen::Frame& frame) { headset.tls->send(frame); });
}

TEST(TerminalHardening, ARestartedServiceServesTheSamePortsAndTmuxHoldsNoneOfItsSockets) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string token = pair(service);
  ASSERT_FALSE(token.empty()) << service.log();
  pid_t tmux = -1;
  ASSERT_TRUE(eventually([&] { return (tmux = tmuxServerPid(service)) > 0; })) << service.log();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after the restart");
    if (run == 1) {
      service.restart();
      ASSERT_TRUE(service.waitReady()) << service.log();
      EXPECT_EQ(tmuxServerPid(service), tmux) << "the tmux server outlives the service";
    }
    // The tmux server shares no socket with the service: none of its
    // listeners and none of its connections were inherited.
    std::set<std::string> shared;
    const auto mine = socketsOf(service.process().pid());
    for (const auto& socket : socketsOf(tmux))
      if (mine.contains(socket)) shared.insert(socket);
    EXPECT_TRUE(shared.empty()) << shared.size() << " sockets of the service in the tmux server";
    // A headset pairs (by its token) and watches.
    Session session = openSession(service, token);
    ASSERT_NE(session.terminal, 0u) << service.log();
    gen::Frame attach;
    attach.mutable_attach_terminal()->set_terminal(session.terminal);
    session.headset->send(attach);
    EXPECT_TRUE(session.headset->until([&](const gen::Frame& f) { return f.has_rows() && f.rows().terminal() == session.terminal; }))
        << service.log();
  }
}

TEST(TerminalHardening, AnotherUsersConnectionToTheSyncPortIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connectLoopback(service.syncPort);
    if (fd < 0) ::_exit(4);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const char hello[] = "\x16\x03\x01\x00\x05hello";  // the start of a TLS ClientHello
    if (::write(fd, hello, sizeof hello - 1) < 0) ::_exit(0);
    char byte;
    ssize_t n = ::read(fd, &byte, 1);  // the end of the stream, no TLS answer
    ::_exit(n <= 0 && !(n < 0 && errno == EAGAIN) ? 0 : 6);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a peer of uid 65534 was served";
  // The user's own headset still gets in.
  EXPECT_NO_THROW(DirectHeadset own(service.syncPort));
  ControlClient control(service.controlSocket());
  EXPECT_EQ(control.ask({{"cmd", "waiting"}})["waiting"], 0) << "no pairing request from the other user";
}

TEST(TerminalHardening, BareFrameHeadersCostNoMemoryBeforeTheirBodies) {
  // The service's size is its own, without AddressSanitizer's quarantine.
  ServiceRun service({}, {{"ASAN_OPTIONS", ombrel::testing::asanOptionsWithoutQuarantine()}});
  ASSERT_TRUE(service.waitReady()) << service.log();
  const pid_t pid = service.process().pid();
  // What the service holds at rest (speech and the rest included); the
  // peers below may add little to it.
  const double idle = settledResidentMiB(pid);
  // Two hundred peers each announce a frame of 4 MiB and send nothing more.
  std::vector<std::unique_ptr<DirectHeadset>> peers;
  for (int i = 0; i < 200; ++i) {
    peers.push_back(std::make_unique<DirectHeadset>(service.syncPort));
    std::vector<uint8_t> header;
    pelk_proto::framing::Header h;
    h.length = 4u * 1024 * 1024;
    h.kind = 1;
    h.write(header);
    ASSERT_TRUE(peers.back()->write(header));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(residentMiB(pid) - idle, 35.0) << "at rest " << idle << " MiB";
  // A paired headset may announce a large frame; its body is kept as it comes.
  const std::string token = pair(service);
  ASSERT_FALSE(token.empty());
  std::vector<Session> sessions;
  for (int i = 0; i < 50; ++i) {
    sessions.push_back(openSession(service, token));
    ASSERT_NE(sessions.back().terminal, 0u);
    std::vector<uint8_t> header;
    pelk_proto::framing::Header h;
    h.length = 4u * 1024 * 1024 - 1;
    h.kind = 7;
    h.write(header);
    ASSERT_TRUE(sessions.back().headset->write(header));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(residentMiB(pid) - idle, 35.0) << "at rest " << idle << " MiB";
  ControlClient control(service.controlSocket());
  EXPECT_EQ(control.ask({{"cmd", "status"}})["ok"], true);
}

TEST(TerminalHardening, AHeadsetThatStopsReadingDuringAFloodIsDropped) {
  // The service's size is its own, without AddressSanitizer's quarantine.
  ServiceRun service({}, {{"ASAN_OPTIONS", ombrel::testing::asanOptionsWithoutQuarantine()}});
  ASSERT_TRUE(service.waitReady()) << service.log();
  const pid_t pid = service.process().pid();
  const std::string token = pair(service);
  ASSERT_FALSE(token.empty());
  Session session = openSession(service, token);
  ASSERT_NE(session.terminal, 0u);
  auto& headset = *session.headset;
  const double idle = settledResidentMiB(pid);
  gen::Frame resize;
  resize.mutable_resize()->set_terminal(session.terminal);
  resize.mutable_resize()->set_cols(400);
  resize.mutable_resize()->set_rows(200);
  headset.send(resize);
  gen::Frame attach;
  attach.mutable_attach_terminal()->set_terminal(session.terminal);
  headset.send(attach);
  ASSERT_TRUE(headset.until([&](const gen::Frame& f) { return f.has_rows() && f.rows().terminal() == session.terminal; }));
  gen::Frame flood;
  flood.mutable_input()->set_terminal(session.terminal);
  flood.mutable_input()->set_text("while :; do head -c 60000 /dev/urandom | base64 -w 390; done\r");
  headset.send(flood);
  // From now on the headset reads nothing. The hub lets it go, and the
  // service stays small meanwhile. Its queue (8 MiB) and the socket buffers
  // hold up to some 18 MB: on a busy machine the flood takes a while to fill them.
  ControlClient control(service.controlSocket());
  double peak = 0;
  const bool dropped = eventually(
      [&] {
        peak = std::max(peak, residentMiB(pid));
        return control.ask({{"cmd", "status"}})["headsets"].empty();
      },
      180s);
  EXPECT_TRUE(dropped) << service.log();
  // The headset's queue is bounded by bytes: the service grows by a few
  // MiB, not by what the flood produces.
  EXPECT_LT(peak - idle, 75.0) << "at rest " << idle << " MiB";
  // The stalled connection ends: it gets what was queued, or is closed once
  // the drain time has passed.
  EXPECT_TRUE(headset.ended(60s));
  // Stop the flood for the next user of the session.
  gen::Frame interrupt;
  interrupt.mutable_input()->set_terminal(session.terminal);
  interrupt.mutable_input()->set_text("\x03");
  Session other = openSession(service, token);
  ASSERT_NE(other.terminal, 0u);
  other.headset->send(interrupt);
}

TEST(TerminalHardening, TenThousandKeystrokesInOneBurstAllReachThePaneInOrder) {
  ServiceRun service;
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string token = pair(service);
  ASSERT_FALSE(token.empty());
  Session session = openSession(service, token);
  ASSERT_NE(session.terminal, 0u);
  auto& headset = *session.headset;
  const fs::path received = fs::path(service.home()) / "keys.txt";
  gen::Frame start;
  start.mutable_input()->set_terminal(session.terminal);
  start.mutable_input()->set_text("stty -echo; cat > " + received.string() + "\r");
  headset.send(start);
  ASSERT_TRUE(eventually([&] { return fs::exists(received); })) << service.log();

  // Ten thousand input frames in one write: digits, a line end every 100.
  std::vector<uint8_t> burst;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    gen::Frame key;
    key.mutable_input()->set_terminal(session.terminal);
    const bool lineEnd = i % 100 == 99;
    key.mutable_input()->set_text(lineEnd ? "\r" : std::string(1, char('0' + i % 10)));
    expected += lineEnd ? '\n' : char('0' + i % 10);
    auto bytes = pelk_proto::framing::encode_routed_frame(key);
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(headset.write(burst, 120s)) << "the service closed the burst\n" << service.log();
  auto contents = [&] {
    std::ifstream in(received);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(eventually(
      [&] {
        headset.read(10ms);  // keep taking the rows the typing produces
        return contents().size() >= expected.size();
      },
      180s))
      << contents().size() << " of " << expected.size() << " bytes arrived";
  EXPECT_EQ(contents(), expected);
  ControlClient control(service.controlSocket());
  EXPECT_EQ(control.ask({{"cmd", "status"}})["headsets"].size(), 1u) << "the headset is still there";
  gen::Frame end;
  end.mutable_input()->set_terminal(session.terminal);
  end.mutable_input()->set_text("\x04");
  headset.send(end);
}

}  // namespace
