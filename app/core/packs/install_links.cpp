#include "app/core/packs/install_links.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <cerrno>
#include <cstring>

#include "app/core/app_config.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "platform/local_listener.hpp"
#include "platform/peer_credentials.hpp"

extern char** environ;

namespace ombrel_desktop::install_links {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kScheme = "ombrel-streamer";
constexpr size_t kMaxHandOver = 65536;
constexpr auto kHandOverLimit = std::chrono::seconds(5);

std::string entry_name() { return std::string(kIdentifier) + "-links.desktop"; }

// A value of the desktop entry's Exec key: quoted, with the characters the
// format reserves escaped.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> links_among(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args)
    if (arg.rfind(std::string(kScheme) + ":", 0) == 0) out.push_back(arg);
  return out;
}

void register_handler(const fs::path& executable, const std::function<void(const std::string&)>& note) {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path applications =
      (data && *data == '/' ? fs::path(data) : ombrel::homeDirectory() / ".local/share") / "applications";
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Ombrel Desktop\n"
      "Comment=Installs content packs on the headset\n"
      "Exec=" + exec_quoted(executable.string()) + " %u\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "MimeType=x-scheme-handler/" + kScheme + ";\n";
  std::error_code error;
  fs::create_directories(applications, error);
  if (!error) error = ombrel::writeAtomic(applications / entry_name(), entry, 0644);
  if (error) {
    note("couldn't register the " + std::string(kScheme) + " link handler: " + error.message());
    return;
  }
  std::string mime = "x-scheme-handler/" + std::string(kScheme);
  std::string name = entry_name();
  const char* argv[] = {"xdg-mime", "default", name.c_str(), mime.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "xdg-mime", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    note("couldn't register the " + std::string(kScheme) + " link handler: xdg-mime: " + std::strerror(rc));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    note("couldn't register the " + std::string(kScheme) + " link handler: xdg-mime failed");
}

fs::path inbox_path() {
  fs::path folder = ombrel::perUserTemporaryDirectory().value_or(fs::temp_directory_path());
  return folder / (std::string(kIdentifier) + ".links.sock");
}

namespace {

// Reads one hand-over: the links, one a line, until the other start closes
// its end. A start that says nothing within the limit is closed unheard.
asio::awaitable<void> receive(asio::local::stream_protocol::socket socket,
                              std::function<void(std::vector<std::string>)> on_links) {
  asio::steady_timer limit(socket.get_executor(), kHandOverLimit);
  limit.async_wait([&socket](const boost::system::error_code& error) {
    if (!error) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  std::string text;
  char buffer[4096];
  for (;;) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    text.append(buffer, n);
    if (read_error || text.size() > kMaxHandOver) break;
  }
  bool late = limit.expiry() <= std::chrono::steady_clock::now();
  limit.cancel();
  if (late || text.size() > kMaxHandOver) co_return;
  std::vector<std::string> links;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) links.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  on_links(links_among(links));
}

}  // namespace

std::unique_ptr<Inbox> Inbox::start(const fs::path& path, std::function<void(std::vector<std::string>)> on_links) {
  std::unique_ptr<Inbox> inbox(new Inbox());
  ombrel::platform::LocalListenError error;
  std::shared_ptr<ombrel::platform::LocalListener> listener =
      ombrel::platform::LocalListener::bind(inbox->context_.get_executor(), path, error);
  if (!listener) return nullptr;
  asio::co_spawn(
      inbox->context_,
      [listener, on_links = std::move(on_links)]() -> asio::awaitable<void> {
        for (;;) {
          auto [code, socket] = co_await listener->accept();
          if (code) co_return;
          auto uid = ombrel::platform::unixPeerUid(socket.native_handle());
          if (!uid || *uid != ::getuid()) continue;
          // Each start is heard on its own: a silent one holds up no other.
          asio::co_spawn(socket.get_executor(), receive(std::move(socket), on_links), asio::detached);
        }
      },
      asio::detached);
  inbox->thread_ = std::thread([raw = inbox.get(), listener] {
    raw->context_.run();
    listener->unlink();
  });
  return inbox;
}

Inbox::~Inbox() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

bool hand_over(const fs::path& path, const std::vector<std::string>& links) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  std::string text;
  for (const auto& link : links) text += link + "\n";
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return at == text.size();
}

}  // namespace ombrel_desktop::install_links
