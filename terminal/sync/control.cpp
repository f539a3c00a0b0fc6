#include "terminal/sync/control.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/json_reading.hpp"
#include "platform/peer_credentials.hpp"
#include "terminal/protocol/utf8.hpp"

namespace ombrel_tmux_sync::control {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

json device_json(const pairing::Device& d) { return json{{"id", d.id}, {"name", d.name}}; }

json fail(const std::string& text) { return json{{"error", text}, {"ok", false}}; }

std::string text_at(const json& request, const char* key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string parse_fault(const json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tags, wherever
  // the reader left them.
  std::string what = e.what();
  for (auto at = what.find("[json.exception"); at != std::string::npos; at = what.find("[json.exception", at)) {
    auto end = what.find("] ", at);
    if (end == std::string::npos) break;
    what.erase(at, end + 2 - at);
  }
  return what;
}

}  // namespace

std::string describe_command(const json& request) {
  if (!request.is_object()) return "None";
  auto it = request.find("cmd");
  if (it == request.end() || !it->is_string()) return "None";
  return "Some(" + debug_quoted(it->get<std::string>()) + ")";
}

asio::awaitable<json> handle(const json& request, const Context& context) {
  std::string cmd;
  if (request.is_object()) {
    if (auto it = request.find("cmd"); it != request.end() && it->is_string()) cmd = it->get<std::string>();
  }
  const bool named = request.is_object() && request.contains("cmd") && request["cmd"].is_string();

  if (named && cmd == "status") {
    hub::HubStatus status;
    if (context.hub) status = co_await context.hub->status();
    json devices = json::array();
    for (const auto& d : context.pairing->devices())
      devices.push_back(json{{"id", d.id}, {"name", d.name}, {"paired_at", d.paired_at}});
    json pending = json::array();
    for (const auto& p : context.pairing->pending())
      pending.push_back(json{{"name", p.name}, {"peer", p.peer}, {"waiting_s", p.waiting_s}});
    co_return json{{"attached_terminals", status.attached},
                   {"devices", std::move(devices)},
                   {"fingerprint", context.info->fingerprint},
                   {"headsets", status.headsets},
                   {"listen", context.info->listen},
                   {"ok", true},
                   {"orca_reachable", nullptr},
                   {"pending", std::move(pending)},
                   {"screens", status.screens},
                   {"session", status.session},
                   {"terminal_backend", context.info->terminal_backend}};
  }
  if (named && cmd == "waiting") co_return json{{"ok", true}, {"waiting", context.pairing->pending().size()}};
  if (named && cmd == "approve") {
    auto device = context.pairing->approve(text_at(request, "code"));
    if (!device) co_return fail(device.error().text());
    co_return json{{"device", device_json(*device)}, {"ok", true}};
  }
  if (named && cmd == "reject") co_return json{{"ok", true}, {"rejected", context.pairing->reject_all()}};
  if (named && cmd == "revoke") {
    auto device = context.pairing->revoke(text_at(request, "device"));
    if (!device) co_return fail(device.error().text());
    co_return json{{"device", device_json(*device)}, {"ok", true}};
  }
  if (named && cmd == "link") co_return fail("the Ombrel relay is unavailable");
  co_return fail("unknown command " + describe_command(request));
}

asio::awaitable<std::string> reply_to_line(std::string_view line, const Context& context) {
  json request;
  try {
    request = ombrel::readJsonOrThrow(line);
  } catch (const json::exception& e) {
    // Syntax errors and numbers out of range alike (1e400).
    co_return fail("bad request: " + parse_fault(e)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  json reply = co_await handle(request, context);
  co_return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

asio::awaitable<void> serve(ombrel::platform::LocalListener::Socket socket, Context context) {
  // Only the user's own programs may approve headsets.
  auto uid = ombrel::platform::unixPeerUid(socket.native_handle());
  if (!uid || *uid != ::getuid()) co_return;

  std::string buffer;
  for (;;) {
    auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
    std::string line;
    if (error) {
      // The last line may come without a newline.
      if (error != asio::error::eof || buffer.empty()) co_return;
      line = std::move(buffer);
      buffer.clear();
    } else {
      line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!pelk_bridge::valid_utf8(line)) co_return;
    std::string reply = co_await reply_to_line(line, context);
    reply.push_back('\n');
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) co_return;
    if (error) co_return;  // that was the unterminated last line
  }
}

asio::awaitable<SyncError> run(std::filesystem::path path, Context context) {
  auto executor = co_await asio::this_coro::executor;
  ombrel::platform::LocalListenError bind_error;
  auto listener = ombrel::platform::LocalListener::bind(executor, path, bind_error);
  if (!listener) co_return SyncError(bind_error.message).context("binding " + path.string());
  for (;;) {
    auto [error, socket] = co_await listener->accept();
    if (error == asio::error::connection_aborted) continue;
    if (error == asio::error::operation_aborted) co_return SyncError(error.message());
    if (error) co_return SyncError(error.message());
    asio::co_spawn(executor, serve(std::move(socket), context), asio::detached);
  }
}

}  // namespace ombrel_tmux_sync::control
