#include "cast_hub.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <functional>
#include <vector>

#include "service/core/client.hpp"

namespace ombrel::service {

CastHub& CastHub::shared() {
  static auto* hub = new CastHub();
  return *hub;
}

const std::string& CastHub::computerName() {
  static const std::string name = [] {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == 0) return std::string("Computer");
    std::string text(host);
    // The local part of a fully qualified name, as the computer is known on the network.
    if (auto dot = text.find('.'); dot != std::string::npos && dot > 0) text.resize(dot);
    return text;
  }();
  return name;
}

std::optional<std::string> CastHub::clean(const std::optional<std::string>& name) {
  std::string input = name.value_or("");
  // Decode; invalid UTF-8 bytes are dropped.
  std::vector<utf8proc_int32_t> scalars;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(input.data());
  utf8proc_ssize_t at = 0, length = static_cast<utf8proc_ssize_t>(input.size());
  while (at < length) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, length - at, &cp);
    if (n <= 0) {
      ++at;
      continue;
    }
    at += n;
    auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) continue;
    scalars.push_back(cp);
  }
  auto blank = [](utf8proc_int32_t cp) { return cp == ' ' || cp == '\t' || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS; };
  size_t begin = 0, end = scalars.size();
  while (begin < end && blank(scalars[begin])) ++begin;
  while (end > begin && blank(scalars[end - 1])) --end;
  if (begin == end) return std::nullopt;
  // The first 40 user-perceived characters.
  std::string out;
  int characters = 0;
  utf8proc_int32_t state = 0;
  for (size_t i = begin; i < end; ++i) {
    bool boundary = i == begin || utf8proc_grapheme_break_stateful(scalars[i - 1], scalars[i], &state);
    if (boundary && ++characters > 40) break;
    utf8proc_uint8_t encoded[4];
    auto n = utf8proc_encode_char(scalars[i], encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  return out;
}

const Client* CastHub::watched() const {
  const Client* best = nullptr;
  int64_t since = 0;
  for (auto& [key, h] : headsets_) {
    if (!h.on) continue;
    if (!best || h.since > since) {
      best = key;
      since = h.since;
    }
  }
  return best;
}

nlohmann::json CastHub::peer() const {
  if (auto w = watched()) return {{"type", "peer"}, {"on", true}, {"name", headsets_.at(w).name}};
  if (!headsets_.empty()) {
    const Headset* best = nullptr;
    for (auto& [key, h] : headsets_)
      if (!best || h.since > best->since) best = &h;
    return {{"type", "peer"}, {"on", false}, {"name", best->name}};
  }
  return {{"type", "peer"}, {"on", false}};
}

const Client* CastHub::target(const App& app) const { return app.ghostHeadset ? app.ghostHeadset : watched(); }

bool CastHub::registeredOn(const Client* headset) const {
  auto found = headsets_.find(headset);
  return found != headsets_.end() && found->second.on;
}

void CastHub::flush(std::vector<Outgoing>& out) {
  for (auto& o : out) o.client->send(o.request ? Kind::castRequest : Kind::castEvent, 0, jsonBody(o.body));
  out.clear();
}

void CastHub::addApp(const std::shared_ptr<Client>& client) {
  nlohmann::json message;
  {
    std::lock_guard guard(lock_);
    if (client->isClosed()) return;  // a frame handled after the close
    apps_[client.get()] = App{client, std::nullopt, nullptr};
    message = peer();
  }
  client->send(Kind::castEvent, 0, jsonBody(message));
}

void CastHub::changeHeadsets(const std::function<void()>& mutation, std::vector<Outgoing>& out) {
  const Client* w0 = watched();
  nlohmann::json p0 = peer();
  mutation();
  const Client* w1 = watched();
  nlohmann::json p1 = peer();
  bool same = p0 == p1;
  std::vector<Outgoing> stops, messages;
  for (auto& [key, app] : apps_) {
    if (app.ghostHeadset && registeredOn(app.ghostHeadset)) continue;
    const Client* oldTarget = app.ghostHeadset ? app.ghostHeadset : w0;
    if (oldTarget == w1) {
      if (!same) messages.push_back({app.client, false, p1});
      continue;
    }
    if (!app.session) {
      if (!same) messages.push_back({app.client, false, p1});
      continue;
    }
    std::string session = *app.session;
    bool pinned = app.ghostHeadset != nullptr;
    app.session.reset();
    app.ghostHeadset = nullptr;
    if (oldTarget) {
      auto found = headsets_.find(oldTarget);
      if (found != headsets_.end())
        stops.push_back({found->second.client, true, {{"type", "stop"}, {"session", session}}});
    }
    if (p1.value("on", false) && (same || pinned))
      messages.push_back({app.client, false, {{"type", "peer"}, {"on", false}}});
    messages.push_back({app.client, false, p1});
  }
  for (auto& s : stops) out.push_back(std::move(s));
  for (auto& m : messages) out.push_back(std::move(m));
}

void CastHub::headset(const std::shared_ptr<Client>& client, const nlohmann::json& event) {
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  std::string kind = *type;
  std::vector<Outgoing> out;
  if (kind == "present") {
    bool on = false;
    if (auto o = event.find("on"); o != event.end() && o->is_boolean()) on = *o;
    std::optional<std::string> raw;
    if (auto n = event.find("name"); n != event.end() && n->is_string()) raw = n->get<std::string>();
    std::string name = clean(raw).value_or("Quest");
    {
      std::lock_guard guard(lock_);
      if (client->isClosed()) return;  // a frame handled after the close
      changeHeadsets(
          [&] {
            auto found = headsets_.find(client.get());
            bool wasOn = found != headsets_.end() && found->second.on;
            int64_t oldSince = found != headsets_.end() ? found->second.since : 0;
            ++turns_;
            int64_t since = (on && !wasOn) ? turns_ : oldSince;
            headsets_[client.get()] = Headset{client, name, on, since};
          },
          out);
    }
    flush(out);
    return;
  }
  if (kind != "status" && kind != "offer" && kind != "stream" && kind != "candidate" && kind != "stop") return;
  auto session = event.find("session");
  if (session == event.end() || !session->is_string()) return;
  std::string id = *session;
  std::vector<std::shared_ptr<Client>> receivers;
  std::vector<Outgoing> peers;
  {
    std::lock_guard guard(lock_);
    const Client* w = watched();
    for (auto& [key, app] : apps_) {
      if (!app.session || *app.session != id) continue;
      bool pinned = app.ghostHeadset != nullptr;
      if (pinned ? app.ghostHeadset != client.get() : w != client.get()) continue;
      receivers.push_back(app.client);
      if (kind == "stop") {
        app.session.reset();
        app.ghostHeadset = nullptr;
        if (pinned && w != client.get()) peers.push_back({app.client, false, peer()});
      }
    }
  }
  Bytes body = jsonBody(event);
  for (auto& r : receivers) r->send(Kind::castEvent, 0, body);
  flush(peers);
}

namespace {
bool validSession(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

void CastHub::app(const std::shared_ptr<Client>& client, nlohmann::json request) {
  auto type = request.find("type");
  auto sessionIt = request.find("session");
  if (type == request.end() || !type->is_string() || sessionIt == request.end() || !sessionIt->is_string()) return;
  std::string kind = *type;
  std::string session = *sessionIt;
  if (!validSession(session)) return;
  if (kind == "watch") request["name"] = computerName();
  bool ghost = false;
  if (auto g = request.find("ghost"); g != request.end() && g->is_boolean()) ghost = *g;
  std::optional<nlohmann::json> peerMessage;
  std::shared_ptr<Client> to;
  {
    std::lock_guard guard(lock_);
    auto found = apps_.find(client.get());
    if (found == apps_.end()) return;
    App& app = found->second;
    auto registered = [&](const Client* h) -> std::shared_ptr<Client> {
      if (!h) return nullptr;
      auto f = headsets_.find(h);
      return f == headsets_.end() ? nullptr : f->second.client;
    };
    if (kind == "watch") {
      const Client* t = (ghost && app.ghostHeadset) ? app.ghostHeadset : watched();
      to = registered(t);
      app.session = to ? std::optional<std::string>(session) : std::nullopt;
      // A pin only means something while its headset is registered.
      app.ghostHeadset = (ghost && to) ? t : nullptr;
      if (!to) peerMessage = peer();
    } else if (kind == "answer" || kind == "candidate" || kind == "ack" || kind == "keyframe" || kind == "ghost_outline") {
      if (!app.session || *app.session != session) return;
      to = registered(target(app));
    } else if (kind == "stop") {
      if (!app.session || *app.session != session) return;
      const Client* pin = app.ghostHeadset;
      to = registered(target(app));
      app.session.reset();
      app.ghostHeadset = nullptr;
      if (pin && pin != watched()) peerMessage = peer();
    } else {
      return;
    }
  }
  if (peerMessage) client->send(Kind::castEvent, 0, jsonBody(*peerMessage));
  if (to) to->send(Kind::castRequest, 0, jsonBody(request));
}

void CastHub::video(const std::shared_ptr<Client>& client, std::span<const uint8_t> body) {
  if (body.size() < kMinVideo) return;
  static const char* hex = "0123456789abcdef";
  std::string session;
  for (size_t i = 1; i <= 16; ++i) {
    session += hex[body[i] >> 4];
    session += hex[body[i] & 15];
  }
  std::vector<std::shared_ptr<Client>> receivers;
  {
    std::lock_guard guard(lock_);
    const Client* w = watched();
    for (auto& [key, app] : apps_) {
      if (!app.session || *app.session != session) continue;
      if (app.ghostHeadset ? app.ghostHeadset != client.get() : w != client.get()) continue;
      receivers.push_back(app.client);
    }
  }
  for (auto& r : receivers) r->send(Kind::castVideo, 0, body);
}

void CastHub::remove(const std::shared_ptr<Client>& client) {
  std::vector<Outgoing> out;
  {
    std::lock_guard guard(lock_);
    auto found = apps_.find(client.get());
    if (found != apps_.end()) {
      App app = std::move(found->second);
      apps_.erase(found);
      if (app.session) {
        if (const Client* t = target(app)) {
          auto h = headsets_.find(t);
          if (h != headsets_.end())
            out.push_back({h->second.client, true, {{"type", "stop"}, {"session", *app.session}}});
        }
      }
    } else if (headsets_.count(client.get())) {
      changeHeadsets([&] { headsets_.erase(client.get()); }, out);
    }
  }
  flush(out);
}

}  // namespace ombrel::service
