#include "service/assistant/ai_requests.hpp"

#include "common/json_reading.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "service/assistant/text_util.hpp"

namespace ombrel::service {

using nlohmann::json;

std::shared_ptr<AiRequests> AiRequests::create(std::filesystem::path linkDirectory, TerminalEndpoint endpoint,
                                               Sender sender, std::shared_ptr<AgentRunner> runner) {
  return std::shared_ptr<AiRequests>(
      new AiRequests(std::move(linkDirectory), std::move(endpoint), std::move(sender), std::move(runner)));
}

AiRequests::AiRequests(std::filesystem::path linkDirectory, TerminalEndpoint endpoint, Sender sender,
                       std::shared_ptr<AgentRunner> runner)
    : linkDirectory_(std::move(linkDirectory)),
      endpoint_(std::move(endpoint)),
      sender_(std::move(sender)),
      runner_(runner ? std::move(runner) : AgentRunner::shared()) {}

std::string AiRequests::jsonBody(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

AiService::Pane AiRequests::pane(const json& body) {
  AiService::Pane pane;
  auto string = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  pane.screen = string("screen");
  pane.title = string("title");
  auto whole = [](const json& number) -> long long {
    double value = number.get<double>();
    if (!std::isfinite(value)) return 0;
    value = std::trunc(value);
    if (value > 9e15) return 9'000'000'000'000'000LL;
    if (value < -9e15) return -9'000'000'000'000'000LL;
    return static_cast<long long>(value);
  };
  if (auto cursor = body.find("cursor"); cursor != body.end() && cursor->is_object()) {
    auto visible = cursor->find("visible");
    bool hidden = visible != cursor->end() && *visible == false;
    auto row = cursor->find("row");
    if (!hidden && row != cursor->end() && row->is_number()) pane.row = whole(*row);
    if (auto col = cursor->find("col"); col != cursor->end() && col->is_number()) pane.col = whole(*col);
  }
  return pane;
}

json AiRequests::keystrokeResult(const std::vector<AiKeystroke>& steps, const AiProvider& provider,
                                 const std::string& model) {
  json keys = json::array();
  std::string text;
  for (const auto& step : steps) {
    keys.push_back(step.json());
    if (step.kind == AiKeystroke::Kind::text) text += step.value;
  }
  return json{{"keys", std::move(keys)}, {"text", text}, {"provider", provider.rawValue()}, {"model", model}};
}

void AiRequests::sendAiError(uint32_t id, const std::string& description) {
  log("ai " + std::to_string(id) + ": request failed");
  sender_.send(errorFrame, id, jsonBody(json{{"message", description}}));
}

void AiRequests::request(uint32_t id, std::string_view bodyBytes, bool cloudAiAllowed) {
  if (!cloudAiAllowed) {
    sender_.sendError(id, "Cloud AI is unavailable on this headset");
    return;
  }
  json body = ombrel::readJsonOrDiscarded(bodyBytes);
  if (!body.is_object()) body = json::object();
  std::string raw = "claude";
  if (auto it = body.find("provider"); it != body.end() && it->is_string()) raw = it->get<std::string>();
  auto provider = AiProvider::fromRaw(raw);
  if (!provider) {
    sender_.sendError(id, "Unknown AI provider");
    return;
  }
  if (!provider->hasSharingConsent(linkDirectory_)) {
    sender_.sendError(id, "Enable sharing for " + provider->displayName() +
                              " in Ombrel Desktop's AI provider settings first");
    return;
  }
  std::string transcript;
  if (auto it = body.find("transcript"); it != body.end() && it->is_string()) transcript = it->get<std::string>();
  std::optional<std::string> requestedModel;
  if (auto it = body.find("model"); it != body.end() && it->is_string()) requestedModel = it->get<std::string>();
  std::string model = provider->model(requestedModel);
  auto visiblePane = pane(body);
  auto agent = body.find("agent");
  if (agent != body.end() && *agent == true) {
    std::optional<std::string> terminal;
    if (auto it = body.find("terminal"); it != body.end() && it->is_string()) terminal = it->get<std::string>();
    runAgent(id, *provider, model, transcript, visiblePane, terminal);
  } else {
    complete(id, *provider, model, transcript, visiblePane);
  }
}

void AiRequests::complete(uint32_t id, AiProvider provider, std::string model, std::string transcript,
                          AiService::Pane visiblePane) {
  std::thread([weak = weak_from_this(), id, provider, model = std::move(model), transcript = std::move(transcript),
               visiblePane = std::move(visiblePane)] {
    try {
      auto steps = AiService::complete(provider, model, transcript, visiblePane);
      log("ai " + std::to_string(id) + " (" + provider.rawValue() + " " + model + "): " +
          std::to_string(steps.size()) + " steps");
      if (auto self = weak.lock())
        self->sender_.send(aiResultFrame, id, jsonBody(keystrokeResult(steps, provider, model)));
    } catch (const std::exception& error) {
      if (auto self = weak.lock()) self->sendAiError(id, error.what());
    }
  }).detach();
}

void AiRequests::runAgent(uint32_t id, AiProvider provider, std::string model, std::string transcript,
                          AiService::Pane visiblePane, std::optional<std::string> terminal) {
  std::stop_source stop;
  uint64_t token;
  {
    std::lock_guard guard(aiLock_);
    token = ++nextToken_;
    // A run under an id already in use replaces that entry without stopping it.
    aiTasks_[id] = Task{token, stop};
  }
  auto progress = [weak = weak_from_this(), id](const AiAgent::Progress& value) {
    if (auto self = weak.lock()) self->sender_.send(agentProgressFrame, id, jsonBody(value.json()));
  };
  std::thread([weak = weak_from_this(), runner = runner_, endpoint = endpoint_, executable = executable_, id, token,
               provider, model = std::move(model), transcript = std::move(transcript),
               visiblePane = std::move(visiblePane), terminal = std::move(terminal), progress,
               stopToken = stop.get_token()] {
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string> directory;
    std::optional<AiAgent::Access> access;
    if (terminal) {
      directory = AiAgent::workingDirectory(endpoint, *terminal);
      access = AiAgent::terminalAccess(endpoint, executable);
    }
    std::string cwd = homeDirectory().string();
    if (directory) {
      std::error_code ec;
      if (std::filesystem::is_directory(*directory, ec)) cwd = *directory;
    }
    json message{{"type", "run"},
                 {"provider", provider.rawValue()},
                 {"model", model},
                 {"cwd", cwd},
                 {"prompt", AiService::prompt(transcript, visiblePane)}};
    if (terminal && access) {
      message["terminal"] = *terminal;
      message["terminal_access"] = json{{"binary", access->binary}, {"socket", access->socket}};
    }
    try {
      std::string summary = runner->run(std::move(message), progress, stopToken);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
      log("ai " + std::to_string(id) + " (agent " + provider.rawValue() + " " + model + ", " + elapsed +
          " s): done, " + std::to_string(text::graphemes(summary).size()) + "-char summary");
      if (auto self = weak.lock())
        self->sender_.send(aiResultFrame, id,
                           jsonBody(json{{"keys", json::array()},
                                         {"text", ""},
                                         {"summary", summary},
                                         {"acted", true},
                                         {"provider", provider.rawValue()},
                                         {"model", model}}));
    } catch (const AiService::Cancelled&) {
      log("ai " + std::to_string(id) + ": agent stopped");
    } catch (const std::exception& error) {
      if (!stopToken.stop_requested())
        if (auto self = weak.lock()) self->sendAiError(id, error.what());
    }
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->aiLock_);
      // Only our own entry: a later run under the same id stays cancellable.
      auto it = self->aiTasks_.find(id);
      if (it != self->aiTasks_.end() && it->second.token == token) self->aiTasks_.erase(it);
    }
  }).detach();
}

void AiRequests::cancel(uint32_t id) {
  std::lock_guard guard(aiLock_);
  auto it = aiTasks_.find(id);
  if (it == aiTasks_.end()) return;
  auto stop = it->second.stop;
  aiTasks_.erase(it);
  log("ai " + std::to_string(id) + ": cancelled by the headset");
  stop.request_stop();
}

void AiRequests::cancelAll() {
  std::lock_guard guard(aiLock_);
  for (auto& [id, task] : aiTasks_) task.stop.request_stop();
  aiTasks_.clear();
}

}  // namespace ombrel::service
