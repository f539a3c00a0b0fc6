#include "app/core/pairing/terminal_pairing.hpp"

#include <glib.h>

#include <chrono>
#include <thread>

#include "app/core/shell/shell_hooks.hpp"
#include "common/thread_name.hpp"

namespace ombrel_desktop::macos {

using nlohmann::json;

namespace {

constexpr const char* kDisabled = "The terminal listener is disabled.";

std::string device_name(const json& reply) {
  auto device = reply.find("device");
  if (device != reply.end() && device->is_object()) {
    auto name = device->find("name");
    if (name != device->end() && name->is_string()) return name->get<std::string>();
  }
  return "the headset";
}

}  // namespace

CommandText approve_pairing(const tmux_sync::Client* client, const std::string& code) {
  // Blanks typed between digit groups do not count.
  std::string digits;
  if (!g_utf8_validate(code.data(), gssize(code.size()), nullptr))
    return {"Enter the six-digit code shown on the headset.", false};
  for (const char* p = code.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_isspace(c) || c == 0x85) continue;
    const char* next = g_utf8_next_char(p);
    digits.append(p, std::size_t(next - p));
  }
  bool valid = digits.size() == 6;
  for (char c : digits) valid = valid && c >= '0' && c <= '9';
  if (!valid) return {"Enter the six-digit code shown on the headset.", false};
  if (!client) return {kDisabled, false};
  auto result = client->request(json{{"cmd", "approve"}, {"code", digits}});
  if (auto* error = std::get_if<std::string>(&result)) return {*error, false};
  return {"Paired " + device_name(std::get<json>(result)) + ".", true};
}

CommandText reject_pairing(const tmux_sync::Client* client) {
  if (!client) return {kDisabled, false};
  auto result = client->request(json{{"cmd", "reject"}});
  if (auto* error = std::get_if<std::string>(&result)) return {*error, false};
  const json& reply = std::get<json>(result);
  auto rejected = reply.find("rejected");
  std::string count = rejected == reply.end() ? "null" : rejected->dump();
  return {"Rejected " + count + " waiting headset(s).", true};
}

CommandText unpair_headset(const tmux_sync::Client* client, const std::string& id) {
  bool valid = !id.empty();
  for (char c : id) valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid) return {"Unknown headset.", false};
  if (!client) return {kDisabled, false};
  auto result = client->request(json{{"cmd", "revoke"}, {"device", id}});
  if (auto* error = std::get_if<std::string>(&result)) return {*error, false};
  return {"Forgot " + device_name(std::get<json>(result)) + ".", true};
}

uint64_t watch_step(const tmux_sync::Client& client, uint64_t last, const std::function<void(uint64_t)>& set_waiting,
                    const std::function<void()>& open_status) {
  uint64_t count = 0;
  auto result = client.request(json{{"cmd", "waiting"}});
  if (auto* reply = std::get_if<json>(&result)) {
    auto waiting = reply->find("waiting");
    if (waiting != reply->end() && waiting->is_number_unsigned()) count = waiting->get<uint64_t>();
  }
  if (count != last) {
    set_waiting(count);
    if (count > last) open_status();
  }
  return count;
}

void watch_pairing(tmux_sync::Client client) {
  std::thread([client = std::move(client)] {
    ombrel::setThreadName("pairing watch");
    uint64_t last = 0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      last = watch_step(client, last, tray_set_waiting, [] { open_desktop_tool("status"); });
    }
  }).detach();
}

}  // namespace ombrel_desktop::macos
