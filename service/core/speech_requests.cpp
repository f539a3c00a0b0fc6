// Dictation (speechStart, speechAudio, speechFinish, speechCancel), the
// desktop app's speech actions and the speech status.
#include <boost/asio.hpp>

#include <cmath>

#include "common/log.hpp"
#include "service/core/client.hpp"
#include "service/core/desktop_extension_provider.hpp"
#include "service/core/dispatch.hpp"
#include "service/speech/cancellable_task.hpp"

namespace ombrel::service {

namespace asio = boost::asio;
using speech::SpeechUtterance;
using speech::UtteranceUpdate;

namespace {

speech::UpdateCallback transcriptCallback(const std::shared_ptr<Client>& client, uint32_t id) {
  std::weak_ptr<Client> weak = client;
  return [weak, id](const UtteranceUpdate& update) {
    if (auto self = weak.lock())
      self->send(Kind::speechTranscript, id,
                 jsonBody({{"final", update.final}, {"volatile", update.volatileText}, {"done", update.done}}));
  };
}

// A JSON number as a whole number (a fraction dropped), written out: the
// digits when it fits 64 bits, else as JSON writes it.
std::string wholeNumberText(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  double whole = std::trunc(number.get<double>());
  if (whole > -9.2e18 && whole < 9.2e18) return std::to_string(static_cast<int64_t>(whole));
  return nlohmann::json(whole).dump();
}

const std::vector<std::string> kModelActions = {"download_model", "cancel_download", "select_model", "delete_model"};

bool isModelAction(const std::string& action) {
  return std::find(kModelActions.begin(), kModelActions.end(), action) != kModelActions.end();
}

}  // namespace

asio::awaitable<void> speechStart(std::shared_ptr<Client> client, Frame frame) {
  auto work = workOf(client);
  uint32_t id = frame.id;
  if (auto current = std::move(work->utterance)) {
    work->utterance.reset();
    co_await current->cancel();
  }
  if (auto finishing = std::move(work->finishing)) {
    work->finishing.reset();
    finishing->task->emit(asio::cancellation_type::all);
    co_await finishing->utterance->cancel();
  }
  auto body = parseJsonObject(frame.body).value_or(nlohmann::json::object());
  std::string encoding = "pcm_s16le";
  if (auto e = body.find("encoding"); e != body.end() && e->is_string()) encoding = *e;
  if (encoding != "pcm_s16le") {
    client->sendError("unsupported encoding " + encoding, id);
    co_return;
  }
  double sampleRate = 16000;
  if (auto r = body.find("sampleRate"); r != body.end() && r->is_number()) sampleRate = r->get<double>();
  int channels = 1;
  if (auto c = body.find("channels"); c != body.end() && c->is_number()) {
    // No recognizer takes a count beyond an int: refused here, naming the number sent.
    double value = std::trunc(c->get<double>());
    if (value < -2147483648.0 || value > 2147483647.0) {
      client->sendError(speech::SpeechError::unsupportedAudio(speech::describeFormat(sampleRate, wholeNumberText(*c))).what(),
                        id);
      co_return;
    }
    channels = static_cast<int>(value);
  }
  std::optional<std::string> recognizer;
  if (auto r = body.find("recognizer"); r != body.end() && r->is_string()) recognizer = r->get<std::string>();

  if (client->cloudAiAllowed && recognizer == "wispr-flow" &&
      DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", DesktopExtensionProvider::directory())) {
    if (!speech::WisprFlow::hasConsent(client->linkDirectory())) {
      client->sendError("Enable Wispr Flow in Ombrel Desktop → Integrations first", id);
      co_return;
    }
    std::weak_ptr<Client> weak = client;
    auto onError = [weak, id](const std::string& message) {
      if (auto self = weak.lock()) self->sendError(message, id);
    };
    auto speechState = client->speech();
    auto shadow = [id, sampleRate, channels, speechState](speech::UpdateCallback update)
        -> asio::awaitable<std::shared_ptr<SpeechUtterance>> {
      co_return co_await speech::DesktopSpeechCatalog::shared().startLocalUtterance(
          id, sampleRate, channels, speechState->localeValue(), speechState->value(), std::move(update));
    };
    auto utterance = co_await speech::WisprFlowUtterance::start(id, sampleRate, channels, transcriptCallback(client, id),
                                                                onError, shadow);
    if (utterance) {
      work->utterance = utterance;
      log(client->name() + ": utterance " + std::to_string(id) + " started (Wispr Flow)");
      co_return;
    }
  }

  std::shared_ptr<SpeechUtterance> utterance;
  try {
    utterance = co_await speech::DesktopSpeechCatalog::shared().startLocalUtterance(
        id, sampleRate, channels, client->speech()->localeValue(), client->speech()->value(),
        transcriptCallback(client, id));
  } catch (const std::exception& error) {
    client->sendError(error.what(), id);
    co_return;
  }
  if (!utterance) {
    client->sendError("The on-device speech model is not ready yet", id);
    co_return;
  }
  work->utterance = utterance;
  std::string model = "Pocketsphinx";
  if (dynamic_cast<speech::LocalModelUtterance*>(utterance.get())) {
    auto& catalog = speech::DesktopSpeechCatalog::shared();
    std::lock_guard guard(catalog.lock);
    model = catalog.activeModelValue.name;
  }
  log(client->name() + ": utterance " + std::to_string(id) + " started (" + model + ")");
}

void speechAudio(const std::shared_ptr<Client>& client, const Frame& frame) {
  auto work = workOf(client);
  if (work->utterance && work->utterance->id() == frame.id) work->utterance->feed(frame.body);
}

// A coroutine of its own, with its arguments copied into its frame: GCC 12
// mishandles the captures of a coroutine lambda that outlives its caller.
// A finish that a cancel cut short is not said to have finished.
static asio::awaitable<void> finishUtterance(std::shared_ptr<speech::CancellableTask> task,
                                             std::shared_ptr<SpeechUtterance> utterance, std::weak_ptr<Client> weak,
                                             uint32_t id) {
  co_await utterance->finish();
  if (task->cancelled()) co_return;
  auto self = weak.lock();
  log((self ? self->name() : std::string("client")) + ": utterance " + std::to_string(id) + " finished");
}

void speechFinish(const std::shared_ptr<Client>& client, const Frame& frame) {
  auto work = workOf(client);
  if (!work->utterance || work->utterance->id() != frame.id) return;
  auto utterance = std::move(work->utterance);
  work->utterance.reset();
  uint32_t id = frame.id;
  std::weak_ptr<Client> weak = client;
  // The task runs on a queue of its own and holds no Asio cancellation slot:
  // the record, and its signal with it, is dropped (a cancel, a new start, a
  // later finish, the end of the connection) while the task may still decode
  // a backlog, and a slot bound to the running coroutine would be freed under
  // it. The record's signal only cancels the task; the utterance's own cancel
  // is what ends its finish early.
  auto task = speech::CancellableTask::start(
      "ombrel.speech.finishing",
      [utterance, weak, id](std::shared_ptr<speech::CancellableTask> task) {
        return finishUtterance(std::move(task), utterance, weak, id);
      });
  auto signal = std::make_shared<asio::cancellation_signal>();
  signal->slot().assign([task](asio::cancellation_type) { task->cancel(); });
  work->finishing = ClientWork::Finishing{id, utterance, signal};
}

asio::awaitable<void> speechCancel(std::shared_ptr<Client> client, Frame frame) {
  auto work = workOf(client);
  uint32_t id = frame.id;
  if (work->utterance && work->utterance->id() == id) {
    auto utterance = std::move(work->utterance);
    work->utterance.reset();
    co_await utterance->cancel();
    log(client->name() + ": utterance " + std::to_string(id) + " cancelled");
    co_return;
  }
  if (work->finishing && work->finishing->id == id) {
    auto finishing = std::move(*work->finishing);
    work->finishing.reset();
    finishing.task->emit(asio::cancellation_type::all);
    co_await finishing.utterance->cancel();
    log(client->name() + ": finishing utterance " + std::to_string(id) + " cancelled");
  }
}

asio::awaitable<void> cleanupSpeech(std::shared_ptr<Client> client) {
  auto work = workOf(client);
  if (auto utterance = std::move(work->utterance)) {
    work->utterance.reset();
    co_await utterance->cancel();
  }
  if (auto finishing = std::move(work->finishing)) {
    work->finishing.reset();
    finishing->task->emit(asio::cancellation_type::all);
    co_await finishing->utterance->cancel();
  }
}

std::optional<std::string> speechModelAction(const std::string& action, const std::optional<std::string>& model) {
  auto& catalog = speech::DesktopSpeechCatalog::shared();
  if (action == "download_model") return catalog.download(model);
  if (action == "cancel_download") return catalog.cancelDownload(model);
  if (action == "select_model") return catalog.select(model);
  if (action == "delete_model") return catalog.remove(model);
  return "Unknown model action.";
}

void handleSpeechAction(const std::shared_ptr<Client>& client, const nlohmann::json& body, uint32_t id) {
  std::string action;
  if (auto a = body.find("action"); a != body.end() && a->is_string()) action = *a;
  std::optional<std::string> model;
  if (auto m = body.find("model"); m != body.end() && m->is_string()) model = m->get<std::string>();
  if (isModelAction(action)) {
    if (auto error = speechModelAction(action, model)) client->sendError(*error, id);
    return;
  }
  if (action == "wispr_launch") {
    if (!DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", DesktopExtensionProvider::directory())) {
      client->sendError("Install and enable the Wispr Flow extension in Ombrel Desktop.", id);
      return;
    }
    asio::co_spawn(
        platform::workers(),
        []() -> asio::awaitable<void> {
          co_await speech::WisprFlow::launch();
          speech::DesktopSpeechCatalog::shared().announceNow();
        },
        asio::detached);
    return;
  }
  if (action == "wispr_test") {
    speech::WisprFlow::runSelfTest(client->linkDirectory());
    return;
  }
  if (action == "refresh") {
    speech::DesktopSpeechCatalog::shared().announceNow();
    return;
  }
  client->sendError("Unknown speech action " + action, id);
}

nlohmann::json speechStatusSnapshot(const std::shared_ptr<Client>& client) {
  auto engine = client->speech()->value();
  auto locale = client->speech()->localeValue();
  return speech::DesktopSpeechCatalog::shared().statusSnapshot(engine, locale, client->linkDirectory());
}

void sendSpeechStatus(const std::shared_ptr<Client>& client) {
  client->send(Kind::speechStatus, 0, jsonBody(speechStatusSnapshot(client)));
}

void answerSpeechSetting(const std::shared_ptr<Client>& client, const nlohmann::json& request, uint32_t id) {
  nlohmann::json reply;
  if (request.value("operation", "") == "speech") {
    reply = {{"value", speechStatusSnapshot(client)}};
  } else {
    nlohmann::json args = nlohmann::json::object();
    if (auto a = request.find("args"); a != request.end() && a->is_object()) args = *a;
    std::string action;
    if (auto a = args.find("action"); a != args.end() && a->is_string()) action = *a;
    std::optional<std::string> model;
    if (auto m = args.find("model"); m != args.end() && m->is_string()) model = m->get<std::string>();
    if (!isModelAction(action)) {
      reply = {{"error", "Unknown model action."}};
    } else if (auto error = speechModelAction(action, model)) {
      reply = {{"error", *error}};
    } else {
      reply = {{"value", nullptr}};
    }
  }
  client->send(Kind::desktopSettingsReply, id, jsonBody(reply));
}

}  // namespace ombrel::service
