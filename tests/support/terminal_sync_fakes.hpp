#pragma once
// For tests of terminal sync and its users: a runtime thread, a stand-in hub and terminal stack, and a headset client that
// speaks TLS and headset terminal frames. Tests that use it link
// ombrel_terminal_sync.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal/protocol/frame_codec.hpp"
#include "terminal/sync/host.hpp"
#include "terminal/sync/hub_port.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace sync_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gen = pelk_proto::generated;
using namespace std::chrono_literals;

using ombrel::testing::TempDir;

// An io_context run by one thread for the life of the object.
struct Runtime {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Runtime() { stop(); }
  // Ends the runtime's thread; what the test keeps can then be torn down safely.
  void stop() {
    work.reset();
    context.stop();
    if (thread.joinable()) thread.join();
  }
  // Runs `f` on the runtime's thread and waits for its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    asio::post(context, [&task] { task(); });
    return future.get();
  }
};

using ombrel::testing::eventually;

// The hub stand-in: records joins, frames and leaves; the test pushes frames
// into a headset's queue or closes it.
class FakeHub : public ombrel_tmux_sync::hub::HubPort {
 public:
  explicit FakeHub(asio::any_io_executor executor, std::string session = "main")
      : executor_(executor), session_(std::move(session)) {}

  struct Client {
    std::string name;
    std::shared_ptr<ombrel_tmux_sync::hub::ClientQueue> queue;
    std::vector<gen::Frame> frames;
    bool left = false;
  };

  std::string session_name() const override { return session_; }

  ombrel_tmux_sync::hub::Joined join(const std::string& name, std::size_t capacity) override {
    std::lock_guard guard(lock_);
    const std::uint64_t id = next_++;
    auto queue = std::make_shared<ombrel_tmux_sync::hub::ClientQueue>(executor_, capacity);
    clients_[id] = Client{name, queue, {}, false};
    capacities_.push_back(capacity);
    return {queue, std::make_unique<Sender>(this, id), id};
  }

  asio::awaitable<ombrel_tmux_sync::hub::HubStatus> status() override {
    std::lock_guard guard(lock_);
    ombrel_tmux_sync::hub::HubStatus s{session_, {}, attached, screens};
    for (auto& [id, c] : clients_)
      if (!c.left) s.headsets.push_back(c.name);
    co_return s;
  }

  std::map<std::uint64_t, Client> clients() {
    std::lock_guard guard(lock_);
    return clients_;
  }
  std::vector<std::size_t> capacities() {
    std::lock_guard guard(lock_);
    return capacities_;
  }
  bool push(std::uint64_t id, const gen::Frame& frame) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(pelk_proto::framing::encode_routed_frame(frame));
    std::lock_guard guard(lock_);
    return clients_.at(id).queue->try_push(bytes);
  }
  void close(std::uint64_t id) {
    std::lock_guard guard(lock_);
    clients_.at(id).queue->close();
  }

  std::uint64_t attached = 0, screens = 0;

 private:
  class Sender : public ombrel_tmux_sync::hub::ClientSender {
   public:
    Sender(FakeHub* hub, std::uint64_t id) : hub_(hub), id_(id) {}
    ~Sender() override {
      std::lock_guard guard(hub_->lock_);
      hub_->clients_[id_].left = true;
    }
    void send(gen::Frame frame) override {
      std::lock_guard guard(hub_->lock_);
      hub_->clients_[id_].frames.push_back(std::move(frame));
    }

   private:
    FakeHub* hub_;
    std::uint64_t id_;
  };

  asio::any_io_executor executor_;
  std::string session_;
  std::mutex lock_;
  std::map<std::uint64_t, Client> clients_;
  std::vector<std::size_t> capacities_;
  std::uint64_t next_ = 1;
};

// A terminal stack that starts no terminal service: a stand-in service whose
// socket is recorded, a backend answering session.snapshot with the given
// screens, and the FakeHub.
class FakeStack : public ombrel_tmux_sync::host::TerminalStack {
 public:
  struct Backend : ombrel_tmux_sync::host::BackendConnection {
    FakeStack* stack;
    explicit Backend(FakeStack* s) : stack(s) {}
    std::string session_name() const override { return "main"; }
    ombrel_tmux_sync::Outcome<nlohmann::json> request(const std::string& op, const nlohmann::json& params,
                                                      const std::optional<std::string>& key) override {
      std::lock_guard guard(stack->lock);
      stack->requests.push_back({op, params.dump(), key.value_or("")});
      if (op == "session.snapshot") return nlohmann::json{{"screens", stack->screens}, {"session", {{"name", "main"}}}};
      return nlohmann::json::object();
    }
  };
  struct Service : ombrel_tmux_sync::host::RunningTerminalService {
    fs::path path;
    std::filesystem::path socket() const override { return path; }
  };
  struct Request {
    std::string op, params, key;
  };

  asio::awaitable<ombrel_tmux_sync::Outcome<std::unique_ptr<ombrel_tmux_sync::host::RunningTerminalService>>> start_service(
      ombrel_tmux_sync::host::TerminalServiceConfig config) override {
    std::lock_guard guard(lock);
    configs.push_back(config);
    auto service = std::make_unique<Service>();
    service->path = config.socket;
    co_return std::unique_ptr<ombrel_tmux_sync::host::RunningTerminalService>(std::move(service));
  }
  ombrel_tmux_sync::Outcome<std::unique_ptr<ombrel_tmux_sync::host::BackendConnection>> connect(
      const std::string&, const fs::path&) override {
    if (fail_connect) return ombrel_tmux_sync::failure(ombrel_tmux_sync::SyncError("No such file or directory"));
    return std::unique_ptr<ombrel_tmux_sync::host::BackendConnection>(std::make_unique<Backend>(this));
  }
  ombrel_tmux_sync::Outcome<std::shared_ptr<ombrel_tmux_sync::hub::HubPort>> start_hub(
      asio::any_io_executor executor, std::unique_ptr<ombrel_tmux_sync::host::BackendConnection>,
      const ombrel_tmux_sync::host::HubSettings&) override {
    auto hub = std::make_shared<FakeHub>(executor);
    std::lock_guard guard(lock);
    hubs.push_back(hub);
    return std::shared_ptr<ombrel_tmux_sync::hub::HubPort>(hub);
  }
  std::shared_ptr<FakeHub> last_hub() {
    std::lock_guard guard(lock);
    return hubs.empty() ? nullptr : hubs.back();
  }

  std::mutex lock;
  nlohmann::json screens = nlohmann::json::array({"s1"});
  bool fail_connect = false;
  std::vector<ombrel_tmux_sync::host::TerminalServiceConfig> configs;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<FakeHub>> hubs;
};

// A headset: blocking TLS client with frame reading and writing.
class Headset {
 public:
  explicit Headset(std::uint16_t port) : ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_) {
    ssl_.set_verify_mode(asio::ssl::verify_none);
    stream_.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
    stream_.handshake(asio::ssl::stream_base::client);
  }
  // Over one end of a connected local stream socket pair (taken), as the
  // link relay's channels reach the server inside the service.
  struct Descriptor {
    int fd;
  };
  explicit Headset(Descriptor end) : ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_) {
    ssl_.set_verify_mode(asio::ssl::verify_none);
    stream_.lowest_layer().assign(asio::ip::tcp::v4(), end.fd);
    stream_.handshake(asio::ssl::stream_base::client);
  }

  void send(const gen::Frame& frame) { asio::write(stream_, asio::buffer(pelk_proto::framing::encode_routed_frame(frame))); }
  void send_raw(const std::vector<std::uint8_t>& bytes) { asio::write(stream_, asio::buffer(bytes)); }

  void hello(const std::string& token, const std::string& code, const std::string& name = "Quest", std::uint32_t version = 1) {
    gen::Frame f;
    auto* h = f.mutable_hello();
    h->set_client("test-headset");
    h->set_protocol_version(version);
    h->set_token(token);
    h->set_pairing_code(code);
    h->set_device_name(name);
    send(f);
  }

  // The next frame, or nullopt when the stream ended (or `limit` passed).
  std::optional<gen::Frame> read(std::chrono::milliseconds limit = 5000ms) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t header[16];
    boost::system::error_code ec;
    asio::read(stream_, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    auto h = pelk_proto::framing::Header::read(header);
    std::vector<std::uint8_t> whole(16 + h.length);
    std::copy(header, header + 16, whole.begin());
    asio::read(stream_, asio::buffer(whole.data() + 16, h.length), ec);
    if (ec) return std::nullopt;
    auto decoded = pelk_proto::framing::decode_frame(whole);
    if (!decoded) return std::nullopt;
    return decoded->frame;
  }

  // True when the server closed the stream (no frame before the end).
  bool closed(std::chrono::milliseconds limit = 5000ms) { return !read(limit).has_value(); }

  void close() {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

 private:
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

// A blocking client of a Unix control socket.
class ControlClient {
 public:
  explicit ControlClient(const fs::path& path) : socket_(io_) {
    socket_.connect(asio::local::stream_protocol::endpoint(path.string()));
  }
  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  std::string line() {
    boost::system::error_code ec;
    std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
    if (ec) return "<closed>";
    std::string out = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    return out;
  }
  std::string ask(const std::string& request) {
    write(request + "\n");
    return line();
  }
  nlohmann::json ask_json(const std::string& request) { return nlohmann::json::parse(ask(request)); }
  void shutdown_send() { socket_.shutdown(asio::socket_base::shutdown_send); }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  std::string buffer_;
};

}  // namespace sync_test
