// Bytes per second through the link relay of the real service program
// (headset → relay → local echo → relay → headset) beside a plain TLS echo
// server with the same identity and TLS settings, for 1 and 4 streams, with
// the same client; and the CPU each side used. Prints figures; asserts
// nothing.
//
//   bench-link-relay [MiB per run, default 512] [rounds, default 3] [stream counts, default 1,4]
//
// OMBREL_BENCH_SERVICE=/path/to/ombrel-desktop-service measures another
// build of the service.
//
// Every side is a process of its own: `ombrel-desktop-service --link-only`
// whose destination 2 is a plain TCP echo process, and a plain TLS echo
// process (this program run with --tls-echo). The client runs one thread
// per stream (nonblocking OpenSSL on the socket, 32 KiB writes, at most
// 1 MiB in flight per stream: the relay closes a headset whose unsent bytes
// pass 2 MiB). Plain and relay runs alternate, their order swapped every
// round; every run is printed, then min/median/max of each figure. A figure
// counts only streams that brought every byte back; a stream cut short is
// printed as a failure. Beside each run: the CPU of the server's threads, of
// its busiest thread and of the busiest client thread (a side near 1.00 is
// what bounds that run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tls_server.hpp"
#include "service/links/link_identity.hpp"
#include "tests/support/child_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWindow = 1 << 20;  // payload bytes in flight per stream
constexpr size_t kChunk = 32768;     // payload per write (the relay's largest frame)

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// The relay's destination: a plain TCP echo, one thread per connection.
[[noreturn]] void tcpEchoServer() {
  uint16_t port = 0;
  int listener = listenLoopback(port);
  std::printf("listening on port %u\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] {
      std::vector<char> buffer(256 * 1024);
      for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(fd, buffer.data(), size_t(n))) break;
      }
      ::close(fd);
    }).detach();
  }
}

// The peer: a plain TLS echo with the relay's identity and TLS settings, one
// thread per connection reading and writing back on a blocking socket.
[[noreturn]] void tlsEchoServer(const fs::path& linkDirectory) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (auto refused = ombrel::configureTlsServer(context); !refused.empty()) {
    std::fprintf(stderr, "TLS set-up: %s\n", refused.c_str());
    std::exit(1);
  }
  ombrel::links::LinkIdentity::load(linkDirectory).useIn(context);
  SSL_CTX_set_read_ahead(context, 1);
  uint16_t port = 0;
  int listener = listenLoopback(port);
  std::printf("listening on port %u\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, context] {
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
          int n = SSL_read(ssl, buffer.data(), int(buffer.size()));
          if (n <= 0 || SSL_write(ssl, buffer.data(), n) != n) break;
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }).detach();
  }
}

// One stream of the client: writes `total` payload bytes and reads them back,
// at most kWindow ahead. With a token it first opens channel 1 to destination
// 2 and the bytes travel in relay data frames.
class Stream {
 public:
  Stream(SSL_CTX* context, uint16_t port, size_t total, const std::vector<uint8_t>* token)
      : total_(total), relayed_(token != nullptr) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_connect(ssl_) != 1) return;
    if (relayed_) {
      std::vector<uint8_t> hello(token->begin(), token->end());
      appendHeader(hello, 1, 1, 1);
      hello.push_back(2);
      if (SSL_write(ssl_, hello.data(), int(hello.size())) != int(hello.size())) return;
      // "OML1" then the opened frame.
      uint8_t reply[4 + 9];
      size_t got = 0;
      while (got < sizeof reply) {
        int n = SSL_read(ssl_, reply + got, int(sizeof reply - got));
        if (n <= 0) return;
        got += size_t(n);
      }
      if (std::memcmp(reply, "OML1", 4) != 0 || reply[4] != 4) return;
      appendHeader(chunk_, 2, 1, uint32_t(kChunk));
    }
    chunk_.resize(chunk_.size() + kChunk, 'x');
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ready_ = true;
  }
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return ready_; }
  bool complete() const { return received_ >= total_; }
  size_t received() const { return received_; }

  // CPU seconds the thread that ran the stream used.
  double cpuSeconds() const { return cpuSeconds_; }

  void run() {
    runLoop();
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    cpuSeconds_ = double(used.tv_sec) + double(used.tv_nsec) / 1e9;
  }

 private:
  void runLoop() {
    std::vector<uint8_t> buffer(64 * 1024);
    while (ready_ && !complete() && !stopped_) {
      bool progress = false, wantWrite = false;
      for (;;) {
        int n = SSL_read(ssl_, buffer.data(), int(buffer.size()));
        if (n > 0) {
          consume(buffer.data(), size_t(n));
          progress = true;
          continue;
        }
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_WANT_WRITE) {
          wantWrite = true;
          break;
        }
        return;  // closed or broken: the stream stays incomplete
      }
      if (complete() || stopped_) break;
      while (written_ > 0 || (sent_ < total_ && sent_ - received_ + kChunk <= kWindow)) {
        int n = SSL_write(ssl_, chunk_.data() + written_, int(chunk_.size() - written_));
        if (n > 0) {
          progress = true;
          written_ += size_t(n);
          if (written_ == chunk_.size()) {
            written_ = 0;
            sent_ += kChunk;
          }
          continue;
        }
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE) {
          wantWrite = true;
          break;
        }
        if (error == SSL_ERROR_WANT_READ) break;
        return;
      }
      if (progress) continue;
      pollfd p{fd_, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 10000) <= 0) return;  // ten seconds without a byte: failed
    }
  }

  static void appendHeader(std::vector<uint8_t>& out, uint8_t type, uint32_t channel, uint32_t length) {
    out.push_back(type);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(channel >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(length >> (8 * i)));
  }

  // Counts payload bytes of relay data frames; a close of the channel ends
  // the stream.
  void consume(const uint8_t* data, size_t size) {
    if (!relayed_) {
      received_ += size;
      return;
    }
    while (size > 0) {
      if (payloadLeft_ > 0) {
        size_t take = std::min(payloadLeft_, size);
        if (frameType_ == 2) received_ += take;
        payloadLeft_ -= take;
        data += take;
        size -= take;
        continue;
      }
      size_t take = std::min(size, sizeof header_ - headerFill_);
      std::memcpy(header_ + headerFill_, data, take);
      headerFill_ += take;
      data += take;
      size -= take;
      if (headerFill_ < sizeof header_) break;
      headerFill_ = 0;
      frameType_ = header_[0];
      payloadLeft_ = size_t(header_[5]) | size_t(header_[6]) << 8 | size_t(header_[7]) << 16 | size_t(header_[8]) << 24;
      if (frameType_ == 3) stopped_ = true;
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  size_t total_;
  bool relayed_;
  bool ready_ = false, stopped_ = false;
  std::vector<uint8_t> chunk_;
  size_t written_ = 0, sent_ = 0, received_ = 0;
  uint8_t header_[9];
  size_t headerFill_ = 0, payloadLeft_ = 0;
  uint8_t frameType_ = 0;
  double cpuSeconds_ = 0;
};

// CPU seconds so far of each thread of `pid` whose name begins with `prefix`
// (all of them for an empty prefix), by thread id.
std::map<std::string, double> threadTimes(pid_t pid, const std::string& prefix) {
  std::map<std::string, double> times;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    times[task.path().filename().string()] = ticks / double(::sysconf(_SC_CLK_TCK));
  }
  return times;
}

double threadCpu(pid_t pid, const std::string& prefix) {
  double total = 0;
  for (auto& [thread, seconds] : threadTimes(pid, prefix)) total += seconds;
  return total;
}

// The most CPU seconds any one thread used between two readings.
double busiestThread(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double most = 0;
  for (auto& [thread, seconds] : after) {
    auto earlier = before.find(thread);
    most = std::max(most, seconds - (earlier == before.end() ? 0 : earlier->second));
  }
  return most;
}

struct Run {
  double mibPerSecond = 0;  // completed streams only
  size_t failed = 0;
  double serverCores = 0;    // the relay's threads, or the TLS echo process
  double busiestCore = 0;    // the busiest of those threads
  double upstreamCores = 0;  // the TCP echo behind the relay
  double clientBusiest = 0;  // the busiest client thread
};

struct Sides {
  pid_t service = -1, tlsEcho = -1, tcpEcho = -1;
};

Run measure(SSL_CTX* context, uint16_t port, size_t streams, size_t bytes, const std::vector<uint8_t>* token,
            const Sides& sides) {
  std::vector<std::unique_ptr<Stream>> clients;
  for (size_t i = 0; i < streams; ++i) clients.push_back(std::make_unique<Stream>(context, port, bytes, token));
  auto serverTimes = [&] { return token ? threadTimes(sides.service, "ombrel.link") : threadTimes(sides.tlsEcho, ""); };
  auto total = [](const std::map<std::string, double>& times) {
    double sum = 0;
    for (auto& [thread, seconds] : times) sum += seconds;
    return sum;
  };
  auto serverBefore = serverTimes();
  double upstreamBefore = threadCpu(sides.tcpEcho, "");
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c] { c->run(); });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  Run run;
  size_t completed = 0;
  for (auto& c : clients) {
    if (c->complete()) {
      ++completed;
    } else {
      ++run.failed;
      std::printf("  FAILED: a stream ended after %zu of %zu bytes\n", c->received(), bytes);
    }
  }
  run.mibPerSecond = double(bytes) * double(completed) / seconds / double(1 << 20);
  auto serverAfter = serverTimes();
  run.serverCores = (total(serverAfter) - total(serverBefore)) / seconds;
  run.busiestCore = busiestThread(serverBefore, serverAfter) / seconds;
  for (auto& c : clients) run.clientBusiest = std::max(run.clientBusiest, c->cpuSeconds() / seconds);
  run.upstreamCores = (threadCpu(sides.tcpEcho, "") - upstreamBefore) / seconds;
  return run;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

std::string shown(const Spread& s, const char* format) {
  char text[96];
  std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, f.c_str(), s.min, s.median, s.max);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "--tcp-echo") tcpEchoServer();
  if (argc > 2 && std::string(argv[1]) == "--tls-echo") tlsEchoServer(argv[2]);

  const size_t mib = argc > 1 ? std::max<size_t>(1, std::strtoul(argv[1], nullptr, 10)) : 512;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<size_t> streamCounts;
  {
    std::istringstream list(argc > 3 ? argv[3] : "1,4");
    std::string item;
    while (std::getline(list, item, ','))
      if (size_t n = std::strtoul(item.c_str(), nullptr, 10); n > 0) streamCounts.push_back(n);
    if (streamCounts.empty()) streamCounts = {1, 4};
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  ombrel::testing::TempDir home;
  const fs::path linkDirectory = fs::path(home.path()) / "link";
  const std::map<std::string, std::string> environment = {{"HOME", home.path()},
                                                          {"XDG_DATA_HOME", home.path() + "/data"},
                                                          {"XDG_RUNTIME_DIR", home.path()},
                                                          {"OMBREL_LINK_CERT_HOST", "bench.local"},
                                                          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};

  ombrel::testing::ChildProcess tcpEcho({{self, "--tcp-echo"}, environment, false});
  auto tcpLine = tcpEcho.waitForStdout("listening on port");
  if (!tcpLine) {
    std::cerr << "the TCP echo did not start\n";
    return 1;
  }
  const uint16_t echoPort = ombrel::testing::portFromLine(*tcpLine);

  // The relay alone, its destination 2 (the main port) being the echo.
  uint16_t linkPort = 0;
  ::close(listenLoopback(linkPort));
  // OMBREL_BENCH_SERVICE names another build of the service program (to
  // compare with an earlier one).
  const char* other = std::getenv("OMBREL_BENCH_SERVICE");
  const std::string program = other && *other ? other : std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
  ombrel::testing::ChildProcess service(
      {{program, "--link-only", "--link-port", std::to_string(linkPort),
        "--port", std::to_string(echoPort), "--link-directory", linkDirectory.string()},
       environment,
       false});
  if (!service.waitForStderr("secure connection relay listening on " + std::to_string(linkPort), 20s)) {
    std::cerr << "the service did not start\n" << service.stderrText();
    return 1;
  }
  ombrel::testing::ChildProcess tlsEcho({{self, "--tls-echo", linkDirectory.string()}, environment, false});
  auto tlsLine = tlsEcho.waitForStdout("listening on port");
  if (!tlsLine) {
    std::cerr << "the TLS echo did not start\n" << tlsEcho.stderrText();
    return 1;
  }
  const uint16_t plainPort = ombrel::testing::portFromLine(*tlsLine);
  const auto token = ombrel::links::LinkIdentity::load(linkDirectory).token;
  const Sides sides{service.pid(), tlsEcho.pid(), tcpEcho.pid()};

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);

  std::printf("%zu MiB each way per run (split over the streams), at most %zu KiB in flight per stream, %d rounds\n",
              mib, kWindow >> 10, rounds);
  std::printf("plain: a TLS echo process; relay: %s --link-only (pid %d) to a TCP echo process\n", program.c_str(),
              int(service.pid()));
  std::printf("%-6s %-8s %-6s %10s %13s %15s %11s %15s\n", "round", "streams", "side", "MiB/s", "server cores",
              "busiest thread", "echo cores", "client busiest");
  struct Figures {
    std::vector<double> plain, relay, ratio, relayCores, plainCores;
  };
  std::map<size_t, Figures> figures;
  for (int round = 1; round <= rounds; ++round) {
    for (size_t streams : streamCounts) {
      const size_t each = (mib << 20) / streams / kChunk * kChunk;
      Run plain, relayed;
      auto one = [&](bool relay) {
        Run run = measure(context, relay ? linkPort : plainPort, streams, each, relay ? &token : nullptr, sides);
        std::printf("%-6d %-8zu %-6s %10.1f %13.2f %15.2f %11s %15.2f\n", round, streams, relay ? "relay" : "plain",
                    run.mibPerSecond, run.serverCores, run.busiestCore,
                    relay ? std::to_string(run.upstreamCores).substr(0, 4).c_str() : "-", run.clientBusiest);
        if (run.failed) std::printf("  %zu streams did not complete (not counted)\n", run.failed);
        std::fflush(stdout);
        return run;
      };
      // Interleaved, the order swapped every round.
      if (round % 2) {
        plain = one(false);
        relayed = one(true);
      } else {
        relayed = one(true);
        plain = one(false);
      }
      auto& f = figures[streams];
      f.plain.push_back(plain.mibPerSecond);
      f.relay.push_back(relayed.mibPerSecond);
      f.ratio.push_back(plain.mibPerSecond > 0 ? relayed.mibPerSecond / plain.mibPerSecond : 0);
      f.relayCores.push_back(relayed.serverCores);
      f.plainCores.push_back(plain.serverCores);
    }
  }
  std::printf("\nmin / median / max over %d rounds\n", rounds);
  for (auto& [streams, f] : figures) {
    std::printf("%zu stream%s: plain %s MiB/s, relay %s MiB/s\n", streams, streams == 1 ? " " : "s",
                shown(spread(f.plain), "%.1f").c_str(), shown(spread(f.relay), "%.1f").c_str());
    std::printf("  relay/plain %s (goal >= %s); cores: relay %s, plain echo %s\n", shown(spread(f.ratio), "%.2f").c_str(),
                streams == 1 ? "0.80" : "0.70", shown(spread(f.relayCores), "%.2f").c_str(),
                shown(spread(f.plainCores), "%.2f").c_str());
  }
  SSL_CTX_free(context);
  service.signal(SIGTERM);
  service.waitExit(10s);
  return 0;
}
