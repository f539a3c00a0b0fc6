#include "terminal/sync/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <mutex>
#include <thread>

#include "common/paths.hpp"
#include "common/thread_name.hpp"
#include "platform/descriptors.hpp"
#include "platform/peer_credentials.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/sync/identity.hpp"
#include "terminal/sync/state_dir.hpp"

namespace ombrel_tmux_sync::host {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

std::mutex stack_lock;
std::shared_ptr<TerminalStack> current_stack;

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

void set_terminal_stack(std::shared_ptr<TerminalStack> stack) {
  std::lock_guard guard(stack_lock);
  current_stack = std::move(stack);
}

std::shared_ptr<TerminalStack> terminal_stack() {
  std::lock_guard guard(stack_lock);
  return current_stack ? current_stack : builtin_terminal_stack();
}

std::string unique_key() {
  unsigned char bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  if (fd >= 0) {
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  static const char* hex = "0123456789abcdef";
  std::string key = "pelk-";
  for (unsigned char b : bytes) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

Outcome<TerminalServiceConfig> service_config(const std::optional<fs::path>& terminal_socket,
                                              const std::optional<fs::path>& tmux_socket, const fs::path& state_dir,
                                              const std::string& session) {
  const fs::path terminals = state_dir / "terminals";
  std::error_code ec;
  fs::path conf = pelk_tmux::write_config(terminals, ec);
  if (ec) return failure(SyncError::os(ec));

  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failure(SyncError::os(ec));
  const fs::path beside = self.parent_path() / "ombrel-tmux";

  TerminalServiceConfig config;
  if (auto v = ombrel::environment("OMBREL_TMUX_BINARY")) {
    config.tmux.executable = *v;
  } else if (auto p = ombrel::environment("PELK_TMUX")) {
    config.tmux.executable = *p;
  } else if (fs::is_regular_file(beside, ec)) {
    config.tmux.executable = beside;
  } else {
    config.tmux.executable = "tmux";
  }
  if (tmux_socket)
    config.tmux.socket = pelk_tmux::control::Tmux::SocketPath{*tmux_socket};
  else
    config.tmux.socket = pelk_tmux::control::Tmux::SocketName{"ombrel"};
  config.tmux.configuration = conf;
  config.tmux.environment_additions = pelk_tmux::utf8_locale();
  config.tmux.environment_removals = pelk_tmux::harness_env();

  config.socket = terminal_socket ? *terminal_socket : state::StateDir::socket_path(state_dir, "terminals");
  config.session = session;
  config.store = terminals / "state.json";
  if (auto home = ombrel::environment("HOME"); home && !home->empty()) config.home = fs::path(*home);
  config.default_columns = 120;
  config.default_rows = 36;
  config.filters = terminals / "filters.json";
  return config;
}

asio::awaitable<Outcome<std::unique_ptr<RunningTerminalService>>> start_tmux(
    TerminalStack& stack, const std::optional<fs::path>& terminal_socket, const std::optional<fs::path>& tmux_socket,
    const fs::path& state_dir, const std::string& session) {
  auto config = service_config(terminal_socket, tmux_socket, state_dir, session);
  if (!config) co_return failure(config.error());
  auto started = co_await stack.start_service(std::move(config.value()));
  co_return started;
}

Outcome<std::unique_ptr<BackendConnection>> connect_tmux(TerminalStack& stack, const std::string& session,
                                                         const fs::path& socket) {
  auto connected = stack.connect(session, socket);
  if (!connected) return failure(connected.error().context("connecting to tmux session"));
  std::unique_ptr<BackendConnection> backend = std::move(connected.value());
  auto snapshot = backend->request("session.snapshot", json::object(), std::nullopt);
  if (!snapshot) return failure(snapshot.error());
  // A session without any screen gets its first one.
  auto screens = snapshot->find("screens");
  if (snapshot->is_object() && screens != snapshot->end() && screens->is_array() && screens->empty()) {
    auto created = backend->request("screen.create", json::object(), unique_key());
    if (!created) return failure(created.error());
  }
  return backend;
}

namespace {

// Runs connect_tmux on a thread of its own while the runtime goes on serving
// the terminal service that answers it.
asio::awaitable<Outcome<std::unique_ptr<BackendConnection>>> connect_off_thread(std::shared_ptr<TerminalStack> stack,
                                                                                std::string session, fs::path socket) {
  using Result = Outcome<std::unique_ptr<BackendConnection>>;
  auto executor = co_await asio::this_coro::executor;
  auto result = std::make_shared<std::optional<Result>>();
  // The channel outlives the thread (declared first, destroyed last).
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done(executor, 1);
  std::jthread worker([&done, result, stack, session, socket] {
    ombrel::setThreadName("pelk-connect");
    try {
      *result = connect_tmux(*stack, session, socket);
    } catch (const std::exception& e) {
      *result = Result(failure(SyncError(e.what())));
    }
    done.try_send(boost::system::error_code{});
  });
  co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  worker.join();
  if (!*result) co_return failure(SyncError("the connecting thread ended without a result"));
  co_return std::move(**result);
}

// The headset server of the run under way, for connections handed over in
// this process; set while its accept loop runs.
std::mutex door_lock;
std::function<void(int, std::string)> door;

// Installs the door for the run's lifetime.
class Door {
 public:
  Door(asio::any_io_executor executor, server::Server server) {
    std::lock_guard guard(door_lock);
    door = [executor, server = std::move(server)](int fd, std::string peer) {
      // The descriptor is closed if the run ends before it is served.
      auto held = std::make_shared<Descriptor>(fd);
      asio::post(executor, [executor, server, held, peer = std::move(peer)] {
        asio::ip::tcp::socket socket(executor);
        boost::system::error_code ec;
        // A local stream socket, read and written as the accepted TCP
        // connections are; nothing TCP-only is asked of it.
        socket.assign(asio::ip::tcp::v4(), held->fd, ec);
        if (ec) return;
        held->fd = -1;
        asio::co_spawn(executor, server::serve(server, std::move(socket), peer.empty() ? kThroughRelay : peer),
                       asio::detached);
      });
    };
  }
  ~Door() {
    std::lock_guard guard(door_lock);
    door = nullptr;
  }
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

 private:
  struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
};

asio::awaitable<SyncError> headset_loop(asio::ip::tcp::acceptor& acceptor, server::Server server) {
  boost::system::error_code ec;
  acceptor.local_endpoint(ec);
  if (ec) co_return SyncError(ec.message());
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return SyncError(error.message());
    ombrel::platform::setCloseOnExec(socket.native_handle());
    boost::system::error_code ignored;
    auto peer = socket.remote_endpoint(ignored);
    auto local = socket.local_endpoint(ignored);
    // Any local program may connect; one of another user is turned away
    // before TLS. The link relay's connections come from this process.
    const auto uid = ombrel::platform::loopbackPeerUid(local, peer);
    if (!uid || *uid != ::getuid()) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(executor, server::serve(server, std::move(socket), peer), asio::detached);
  }
}

}  // namespace

bool hand_over(int fd, std::string peer) {
  std::lock_guard guard(door_lock);
  if (!door) return false;
  door(fd, std::move(peer));
  return true;
}

asio::awaitable<SyncError> run(Config config, fs::path control_socket, std::shared_ptr<TerminalStack> stack,
                               std::function<void(const RunInfo&)> started) {
  auto executor = co_await asio::this_coro::executor;
  // 1. state directory
  state::StateDir dir;
  if (auto ec = state::StateDir::create(config.state_dir, dir)) co_return SyncError::os(ec);
  // 2. identity
  auto identity = tls::load_or_create(dir.path());
  if (!identity) co_return identity.error();
  // 3-4. the headset port on the loopback interface
  asio::ip::tcp::acceptor acceptor(executor);
  {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), config.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ombrel::platform::setCloseOnExec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return SyncError(ec.message()).context("listening for terminals on port " + std::to_string(config.port));
  }
  boost::system::error_code address_error;
  const auto listen = acceptor.local_endpoint(address_error);
  if (address_error) co_return SyncError(address_error.message());
  if (!stack) co_return SyncError(kStackMissing).context("starting the terminal service");

  // 5. the built-in terminal service
  auto service = co_await start_tmux(*stack, config.terminal_socket, config.tmux_socket, dir.path(), config.session);
  if (!service) co_return service.error();
  std::unique_ptr<RunningTerminalService> terminal_service = std::move(service.value());
  const fs::path terminal_socket = terminal_service->socket();

  // 6. backend connection, off the runtime's thread
  auto backend = co_await connect_off_thread(stack, config.session, terminal_socket);
  if (!backend) co_return backend.error();

  // 7. hub
  auto started_hub = stack->start_hub(executor, std::move(backend.value()), HubSettings{});
  if (!started_hub) co_return started_hub.error();
  std::shared_ptr<hub::HubPort> hub = std::move(started_hub.value());

  // 8. pairing store
  auto pairing = pairing::Pairing::load(dir.path() / "devices.json");

  // 9. headset server
  server::Server server = server::Server::make(hub, pairing, identity->config);
  server.server_id = kServerId;

  // 10. status data
  auto info = std::make_shared<control::ControlInfo>();
  info->listen = endpoint_text(listen);
  info->fingerprint = identity->fingerprint;
  info->terminal_backend = "tmux";

  if (started) started(RunInfo{info->listen, info->fingerprint, terminal_socket, control_socket});

  // 11. both loops until one fails; the link relay of this process hands
  // its channels over without a loopback connection meanwhile
  Door in_process(executor, server);
  control::Context context{hub, pairing, info};
  auto ended = co_await (control::run(control_socket, context) || headset_loop(acceptor, server));
  co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
}

}  // namespace ombrel_tmux_sync::host
