#pragma once
// The main port's dispatcher: who may send which frame kind, the refusals,
// and the road of every kind to the part of the service that serves it.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "service/core/frame.hpp"
#include "service/speech/speech_services.hpp"

namespace ombrel::service {

class Client;
class AiRequests;

// Installs the dispatcher, the clean-up hooks and the desktop-app role test.
// Called once at start-up, before the server is made.
void installFrameDispatch();

boost::asio::awaitable<void> handleFrame(std::shared_ptr<Client> client, Frame frame);

// Roles, tested whenever they matter: a headset came through the link relay;
// the desktop app is an observer of the settings hub.
bool isRelayed(const std::shared_ptr<Client>& client);
bool isDesktopApp(const std::shared_ptr<Client>& client);

// hello (hello.cpp).
void handleHello(const std::shared_ptr<Client>& client, const Frame& frame);

// The work a client has under way beside its frames: its utterances and its
// AI requests. Made on first use, forgotten when its frame stream ends.
struct ClientWork {
  std::shared_ptr<speech::SpeechUtterance> utterance;
  struct Finishing {
    uint32_t id;
    std::shared_ptr<speech::SpeechUtterance> utterance;
    std::shared_ptr<boost::asio::cancellation_signal> task;
  };
  std::optional<Finishing> finishing;
  std::shared_ptr<AiRequests> ai;
};
std::shared_ptr<ClientWork> workOf(const std::shared_ptr<Client>& client);
void forgetWork(const Client* client);

// Speech requests, speech actions and the speech status (speech_requests.cpp).
boost::asio::awaitable<void> speechStart(std::shared_ptr<Client> client, Frame frame);
void speechAudio(const std::shared_ptr<Client>& client, const Frame& frame);
void speechFinish(const std::shared_ptr<Client>& client, const Frame& frame);
boost::asio::awaitable<void> speechCancel(std::shared_ptr<Client> client, Frame frame);
boost::asio::awaitable<void> cleanupSpeech(std::shared_ptr<Client> client);
void handleSpeechAction(const std::shared_ptr<Client>& client, const nlohmann::json& body, uint32_t id);
std::optional<std::string> speechModelAction(const std::string& action, const std::optional<std::string>& model);
nlohmann::json speechStatusSnapshot(const std::shared_ptr<Client>& client);
void sendSpeechStatus(const std::shared_ptr<Client>& client);
// The desktop-settings operations "speech" and "speech_model", answered here.
void answerSpeechSetting(const std::shared_ptr<Client>& client, const nlohmann::json& request, uint32_t id);

}  // namespace ombrel::service
