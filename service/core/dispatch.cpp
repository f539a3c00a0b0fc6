#include "dispatch.hpp"

#include <map>
#include <mutex>

#include "common/log.hpp"
#include "service/core/hubs/cast_hub.hpp"
#include "service/core/client.hpp"
#include "service/core/desktop_extension_provider.hpp"
#include "service/core/hubs/desktop_settings_relay.hpp"
#include "service/core/hubs/pack_hub.hpp"
#include "service/core/server.hpp"
#include "service/core/hubs/settings_hub.hpp"
#include "service/links/relay_ports.hpp"
#include "service/assistant/ai_requests.hpp"

namespace ombrel::service {

namespace asio = boost::asio;

namespace {

std::mutex workLock;
std::map<const Client*, std::shared_ptr<ClientWork>>& works() {
  static auto* map = new std::map<const Client*, std::shared_ptr<ClientWork>>();
  return *map;
}

std::optional<std::string> stringKey(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A whole JSON number that fits `T`.
template <class T>
std::optional<T> whole(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    uint64_t v = found->get<uint64_t>();
    if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
  } else if (found->is_number_integer()) {
    int64_t v = found->get<int64_t>();
    if (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max()) return static_cast<T>(v);
  } else if (found->is_number_float()) {
    double v = found->get<double>();
    if (v >= 0 && v <= static_cast<double>(std::numeric_limits<T>::max()) && v == static_cast<double>(static_cast<uint64_t>(v)))
      return static_cast<T>(v);
  }
  return std::nullopt;
}

const std::vector<std::string> kPairedDisplayTypes = {"start", "resume", "window_open", "window_test", "window_list"};

std::shared_ptr<AiRequests> aiOf(const std::shared_ptr<Client>& client) {
  auto work = workOf(client);
  std::lock_guard guard(workLock);
  if (!work->ai) {
    std::weak_ptr<Client> weak = client;
    AiRequests::Sender sender;
    sender.send = [weak](uint8_t kind, uint32_t id, std::string body) {
      auto self = weak.lock();
      auto k = kindFromRaw(kind);
      if (self && k) self->send(*k, id, toBytes(body));
    };
    sender.sendError = [weak](uint32_t id, const std::string& message) {
      if (auto self = weak.lock()) self->sendError(message, id);
    };
    work->ai = AiRequests::create(client->linkDirectory(), client->terminalEndpoint(), std::move(sender));
  }
  return work->ai;
}

asio::awaitable<void> terminalRequest(std::shared_ptr<Client> client, Frame frame) {
  // The answer of a request still queued when the client closed could reach
  // no one, and its outcome would be unknown to the headset all the same.
  if (client->isClosed()) co_return;
  if (auto object = parseJsonObject(frame.body)) {
    // A client that sends faster than its requests are handled waits here,
    // and its connection is no longer read once its frames pile up.
    auto service = client->terminalService();
    co_await service->room();
    service->request(std::move(*object));
    co_return;
  }
  client->send(Kind::terminalReply, 0,
               jsonBody(terminalFailure("", "Expected a terminal request object", "ombrel.invalid_request")));
}

void displayRequest(const std::shared_ptr<Client>& client, const Frame& frame) {
  auto body = parseJsonObject(frame.body);
  if (!body) return;
  auto type = stringKey(*body, "type");
  if (Client::displayWithoutRelay || isRelayed(client)) {
    client->displayUsed = true;
    client->display()->handle(frame.body, type);
    return;
  }
  if (type && std::find(kPairedDisplayTypes.begin(), kPairedDisplayTypes.end(), *type) != kPairedDisplayTypes.end())
    client->send(Kind::displayEvent, 0,
                 jsonBody({{"type", "error"},
                           {"code", "not_paired"},
                           {"message", "Only a headset paired with this computer can show its display."}}));
}

void keyboardCapture(const std::shared_ptr<Client>& client, const Frame& frame) {
  auto body = parseJsonObject(frame.body);
  if (!body) return;
  auto capture = body->find("capture");
  if (capture == body->end() || !capture->is_boolean()) return;
  bool flag = *capture;
  if (isRelayed(client)) {
    client->keyboardUsed = true;
    std::weak_ptr<Client> weak = client;
    display::KeyboardCapture::shared()->request(flag, client.get(), [weak](nlohmann::json message) {
      if (auto self = weak.lock()) self->send(Kind::keyboardEvent, 0, jsonBody(message));
    });
    return;
  }
  if (flag)
    client->send(Kind::keyboardEvent, 0,
                 jsonBody({{"type", "state"}, {"capturing", false}, {"reason", "not_paired"}}));
}

void castRequest(const std::shared_ptr<Client>& client, const Frame& frame) {
  if (!isDesktopApp(client)) {
    client->sendError("Only Ombrel Desktop can show the headset's view", frame.id);
    return;
  }
  auto body = parseJsonObject(frame.body);
  if (!body) return;
  if (stringKey(*body, "type") != "ghost_shortcut") {
    CastHub::shared().app(client, std::move(*body));
    return;
  }
  if (isRelayed(client)) return;
  if (!body->contains("id")) {
    if (client->ghostShortcutUsed)
      display::KeyboardCapture::shared()->setGhostShortcut(std::nullopt, client.get(), [] {});
    return;
  }
  auto id = whole<uint32_t>(*body, "id");
  auto key = whole<uint16_t>(*body, "key");
  auto modifiers = whole<uint8_t>(*body, "modifiers");
  if (!id || !key || !modifiers || *key > 127 || *modifiers > 15) return;
  client->ghostShortcutUsed = true;
  Bytes message = jsonBody({{"type", "ghost_shortcut"}, {"id", *id}});
  std::weak_ptr<Client> weak = client;
  display::KeyboardCapture::shared()->setGhostShortcut(std::make_pair(*key, *modifiers), client.get(), [weak, message] {
    if (auto self = weak.lock()) self->send(Kind::castEvent, 0, message);
  });
}

void desktopSettingsRequest(const std::shared_ptr<Client>& client, const Frame& frame) {
  if (frame.id == 0 || frame.body.size() > DesktopSettingsRelay::kMaxBody) return;
  auto body = parseJsonObject(frame.body);
  if (!body) return;
  auto operation = stringKey(*body, "operation");
  if ((operation == "speech" || operation == "speech_model") &&
      (isDesktopApp(client) || DesktopSettingsRelay::shared().isAvailable(client))) {
    answerSpeechSetting(client, *body, frame.id);
    return;
  }
  DesktopSettingsRelay::shared().forward(frame, client);
}

}  // namespace

bool isRelayed(const std::shared_ptr<Client>& client) {
  return links::RelayPorts::shared().contains(client->remoteEndpoint());
}

bool isDesktopApp(const std::shared_ptr<Client>& client) { return SettingsHub::shared().isObserver(client); }

std::shared_ptr<ClientWork> workOf(const std::shared_ptr<Client>& client) {
  std::lock_guard guard(workLock);
  auto& slot = works()[client.get()];
  if (!slot) slot = std::make_shared<ClientWork>();
  return slot;
}

void forgetWork(const Client* client) {
  std::lock_guard guard(workLock);
  works().erase(client);
}

asio::awaitable<void> handleFrame(std::shared_ptr<Client> client, Frame frame) {
  auto kind = kindFromRaw(frame.kind);
  if (!kind) co_return;
  switch (*kind) {
    case Kind::hello:
      handleHello(client, frame);
      break;
    case Kind::speechStart:
      co_await speechStart(client, std::move(frame));
      break;
    case Kind::speechAudio:
      speechAudio(client, frame);
      break;
    case Kind::speechFinish:
      speechFinish(client, frame);
      break;
    case Kind::speechCancel:
      co_await speechCancel(client, std::move(frame));
      break;
    case Kind::terminalRequest:
      co_await terminalRequest(client, std::move(frame));
      break;
    case Kind::aiRequest:
      if (!client->cloudAiAllowed) {
        client->sendError("Cloud AI is unavailable on this headset", frame.id);
        break;
      }
      aiOf(client)->request(frame.id, std::string_view(reinterpret_cast<const char*>(frame.body.data()), frame.body.size()),
                            client->cloudAiAllowed);
      break;
    case Kind::aiCancel:
      aiOf(client)->cancel(frame.id);
      break;
    case Kind::settingsState:
      if (auto state = parseJsonObject(frame.body)) SettingsHub::shared().headset(client, std::move(*state));
      break;
    case Kind::settingsSet: {
      nlohmann::json values = nlohmann::json::object();
      if (auto body = parseJsonObject(frame.body))
        if (auto v = body->find("values"); v != body->end() && v->is_object()) values = *v;
      if (auto error = SettingsHub::shared().set(values, client))
        client->sendError(*error, frame.id);
      else if (frame.id != 0)
        client->send(Kind::settingsSetResult, frame.id, Bytes{});
      break;
    }
    case Kind::settingsAction: {
      std::string action;
      if (auto body = parseJsonObject(frame.body)) action = stringKey(*body, "action").value_or("");
      if (auto error = SettingsHub::shared().action(action, client)) client->sendError(*error, 0);
      break;
    }
    case Kind::packBegin:
    case Kind::packChunk:
    case Kind::packEnd:
    case Kind::packResult:
    case Kind::packRemove:
      if (auto error = PackHub::shared().handle(frame, client)) client->sendError(*error, frame.id);
      break;
    case Kind::speechAction:
      if (!isDesktopApp(client)) {
        client->sendError("Only Ombrel Desktop can manage the computer's speech models", frame.id);
        break;
      }
      handleSpeechAction(client, parseJsonObject(frame.body).value_or(nlohmann::json::object()), frame.id);
      break;
    case Kind::displayRequest:
      displayRequest(client, frame);
      break;
    case Kind::castRequest:
      castRequest(client, frame);
      break;
    case Kind::castEvent:
      if (isDesktopApp(client)) break;
      if (auto event = parseJsonObject(frame.body)) CastHub::shared().headset(client, *event);
      break;
    case Kind::keyboardCapture:
      keyboardCapture(client, frame);
      break;
    case Kind::castVideo:
      if (!isDesktopApp(client)) CastHub::shared().video(client, frame.body);
      break;
    case Kind::desktopSettingsRequest:
      desktopSettingsRequest(client, frame);
      break;
    case Kind::desktopSettingsReply:
      DesktopSettingsRelay::shared().complete(frame, client);
      break;
    default:
      // Kinds only the service sends.
      break;
  }
}

void installFrameDispatch() {
  Client::setHandler(handleFrame);
  speech::WisprFlow::setExtensionCheck(
      [] { return DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", DesktopExtensionProvider::directory()); });
  Client::setSpeechCleanup([](std::shared_ptr<Client> client) -> asio::awaitable<void> {
    co_await cleanupSpeech(client);
    std::shared_ptr<AiRequests> ai;
    {
      std::lock_guard guard(workLock);
      auto found = works().find(client.get());
      if (found != works().end()) ai = found->second->ai;
    }
    if (ai) ai->cancelAll();
    forgetWork(client.get());
  });
  Client::setUnregister([](const std::shared_ptr<Client>& client) {
    SettingsHub::shared().remove(client);
    PackHub::shared().remove(client);
    CastHub::shared().remove(client);
    DesktopSettingsRelay::shared().remove(client);
  });
  Server::setObserverTest([](const std::shared_ptr<Client>& client) { return SettingsHub::shared().isObserver(client); });
}

}  // namespace ombrel::service
