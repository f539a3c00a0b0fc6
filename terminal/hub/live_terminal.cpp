#include "terminal/hub/live_terminal.hpp"

#include <cstdio>
#include <utility>

namespace pelk_bridge::live {

namespace {

constexpr auto kRequestWait = std::chrono::seconds(30);

const char* direction_name(backend::PaneDirection d) {
  switch (d) {
    case backend::PaneDirection::Left: return "left";
    case backend::PaneDirection::Right: return "right";
    case backend::PaneDirection::Up: return "up";
    case backend::PaneDirection::Down: return "down";
  }
  return "down";
}

template <class T, class Decode>
backend::PollResult<T> poll_decoded(raw::RawStream& stream, backend::Duration timeout, Decode decode) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto polled = stream.poll(deadline - std::chrono::steady_clock::now());
    if (!polled) return fail(std::move(polled.error()));
    auto& p = polled.value();
    switch (p.kind) {
      case raw::RawStream::Polled::Kind::Idle: return backend::StreamPoll<T>::idle();
      case raw::RawStream::Polled::Kind::Ended: return backend::StreamPoll<T>::ended(std::move(p.reason));
      case raw::RawStream::Polled::Kind::Item:
        if (auto item = decode(p.item)) return backend::StreamPoll<T>::of(std::move(*item));
        // Nothing usable in this item: read on with the time left.
        if (std::chrono::steady_clock::now() >= deadline) return backend::StreamPoll<T>::idle();
        break;
    }
  }
}

// The machine and session a request is about, when params do not say.
Json placed(const Json& params) {
  Json full = params.is_object() ? params : Json::object();
  if (!full.contains("machine")) full["machine"] = "current";
  if (!full.contains("session")) full["session"] = "current";
  return full;
}

std::optional<std::string> terminal_of(const Json& params) {
  auto terminal = params.find("terminal");
  if (terminal == params.end() || !terminal->is_string()) return std::nullopt;
  return terminal->get<std::string>();
}

// The error of a refusal of `operation` naming `terminal`, whichever road it came by.
BackendError refused(const std::string& operation, const std::string& code, const std::string& message,
                     const std::optional<std::string>& terminal) {
  if (code == "selector.not_found" && terminal) return BackendError::unknown_terminal(*terminal);
  return BackendError::transport(operation + ": " + message + " (" + code + ")");
}

// The result of a response to `operation` naming `terminal`, or its error.
Result<Json, BackendError> answer(const Json& value, const std::string& operation,
                                  const std::optional<std::string>& terminal) {
  auto ok = value.find("ok");
  if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = value.find("result");
    return result == value.end() ? Json() : *result;
  }
  const Json* code = raw::member(value, "error", "code");
  const std::string code_text = code && code->is_string() ? code->get<std::string>() : "";
  return fail(refused(operation, code_text, raw::error_message(value), terminal));
}

Json direction_params(const topology::PanePath& path, backend::PaneDirection direction) {
  Json params = LiveTerminal::pane_params(path);
  params["direction"] = direction_name(direction);
  return params;
}

Json tab_params(const topology::PanePath& path, const std::string& tab) {
  Json params = LiveTerminal::pane_params(path);
  params["tab"] = tab;
  return params;
}

}  // namespace

std::string unique_key() {
  unsigned char bytes[16] = {};
  if (std::FILE* random = std::fopen("/dev/urandom", "rbe")) {
    (void)std::fread(bytes, 1, sizeof(bytes), random);
    std::fclose(random);
  }
  static const char* digits = "0123456789abcdef";
  std::string key = "pelk-";
  for (unsigned char b : bytes) {
    key.push_back(digits[b >> 4]);
    key.push_back(digits[b & 15]);
  }
  return key;
}

Result<std::shared_ptr<LiveTerminal>, BackendError> LiveTerminal::connect(std::string session_name,
                                                                          std::filesystem::path socket) {
  auto terminal = std::make_shared<LiveTerminal>(std::move(session_name), std::move(socket));
  auto snapshot = terminal->request("session.snapshot", Json::object());
  if (!snapshot) return fail(std::move(snapshot.error()));
  if (const Json* name = raw::member(snapshot.value(), "session", "name"); name && name->is_string()) {
    std::lock_guard guard(terminal->name_lock_);
    terminal->session_name_ = name->get<std::string>();
  }
  return terminal;
}

std::string LiveTerminal::session_name() const {
  std::lock_guard guard(name_lock_);
  return session_name_;
}

Result<Json, BackendError> LiveTerminal::request(const std::string& operation, const Json& params,
                                                 const std::optional<std::string>& idempotency_key) {
  const Json full = placed(params);

  std::lock_guard guard(request_lock_);
  if (!requests_) {
    auto connected = raw::LineConnection::connect(socket_);
    if (!connected) return fail(std::move(connected.error()));
    requests_.emplace(RequestConnection{std::move(connected.value()), 1});
  }
  const std::string id = "r" + std::to_string(requests_->next++);
  auto drop = [&](BackendError error) {
    requests_.reset();
    return fail(std::move(error));
  };
  if (auto error = requests_->connection.write_request(raw::request_value(id, operation, full, idempotency_key)))
    return drop(std::move(*error));
  const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return drop(BackendError::transport(operation + ": no response"));
    auto line = requests_->connection.read_line(deadline - std::chrono::steady_clock::now());
    if (!line) return drop(std::move(line.error()));
    if (!line.value()) continue;
    const Json& value = *line.value();
    if (!value.is_object()) continue;
    auto type = value.find("type");
    auto rid = value.find("id");
    if (type == value.end() || *type != "response" || rid == value.end() || *rid != id) continue;
    return answer(value, operation, terminal_of(full));
  }
}

backend::Done LiveTerminal::mutation(const std::string& operation, const Json& params,
                                     const std::optional<std::string>& key) {
  auto result = request(operation, params, key);
  if (!result) return fail(std::move(result.error()));
  return backend::done();
}

Result<std::unique_ptr<backend::SessionStream>, BackendError> LiveTerminal::events() {
  auto stream = raw::RawStream::open(socket_, "session.events", Json::object());
  if (!stream) return fail(std::move(stream.error()));
  return std::unique_ptr<backend::SessionStream>(std::make_unique<RawEvents>(std::move(stream.value())));
}

Result<std::unique_ptr<backend::Attachment>, BackendError> LiveTerminal::attach(const std::string& terminal) {
  auto stream = raw::RawStream::open(socket_, "terminal.attach", Json{{"terminal", terminal}});
  if (!stream) {
    const BackendError& error = stream.error();
    if (error.kind() == BackendError::Kind::Transport &&
        (error.detail().find("not found") != std::string::npos || error.detail().find("no terminal") != std::string::npos))
      return fail(BackendError::unknown_terminal(terminal));
    return fail(std::move(stream.error()));
  }
  return std::unique_ptr<backend::Attachment>(std::make_unique<RawAttachment>(std::move(stream.value())));
}

backend::Done LiveTerminal::write(const std::string& terminal, const std::string& text,
                                  const std::optional<std::string>& key) {
  return mutation("terminal.input.write", Json{{"terminal", terminal}, {"text", text}}, key);
}

backend::Done LiveTerminal::keys(const std::string& terminal, const std::vector<std::string>& chords,
                                 const std::optional<std::string>& key) {
  return mutation("terminal.input.keys", Json{{"terminal", terminal}, {"keys", chords}}, key);
}

Json LiveTerminal::mouse_params(const std::string& terminal, const backend::MouseInput& input) {
  static const char* kinds[] = {"down", "up", "move", "wheel"};
  static const char* buttons[] = {"left", "middle", "right"};
  static const char* modifiers[] = {"shift", "control", "alt", "meta"};
  Json params = Json::object();
  params["terminal"] = terminal;
  params["kind"] = kinds[static_cast<int>(input.action)];
  params["row"] = input.row;
  params["column"] = input.column;
  Json mods = Json::array();
  for (auto m : input.modifiers) mods.push_back(modifiers[static_cast<int>(m)]);
  params["modifiers"] = std::move(mods);
  if (input.button) params["button"] = buttons[static_cast<int>(*input.button)];
  if (input.delta_rows) params["delta_rows"] = *input.delta_rows;
  if (input.delta_columns) params["delta_columns"] = *input.delta_columns;
  return params;
}

backend::Done LiveTerminal::mouse(const std::string& terminal, const backend::MouseInput& input,
                                  const std::optional<std::string>& key) {
  return mutation("terminal.input.mouse", mouse_params(terminal, input), key);
}

Json LiveTerminal::pane_params(const topology::PanePath& path) {
  return Json{{"workspace", path.workspace}, {"screen", path.screen}, {"pane", path.pane}};
}

backend::Done LiveTerminal::focus_direction(const topology::PanePath& path, backend::PaneDirection direction,
                                            const std::optional<std::string>& key) {
  return mutation("pane.focus_direction", direction_params(path, direction), key);
}

backend::Done LiveTerminal::focus_pane(const topology::PanePath& path, const std::optional<std::string>& key) {
  return mutation("pane.focus", pane_params(path), key);
}

backend::Done LiveTerminal::focus_tab(const topology::PanePath& path, const std::string& tab,
                                      const std::optional<std::string>& key) {
  return mutation("tab.focus", tab_params(path, tab), key);
}

// The view start_call runs its call against: each input or focus call starts
// its request on the starting connection and hands the outcome on.
class LiveTerminal::Starter : public backend::TerminalBackend {
 public:
  Starter(LiveTerminal& owner, std::function<void(backend::Done)> finished)
      : owner_(owner), finished_(std::move(finished)) {}

  std::string session_name() const override { return owner_.session_name(); }
  Result<std::unique_ptr<backend::SessionStream>, BackendError> events() override { return owner_.events(); }
  Result<std::unique_ptr<backend::Attachment>, BackendError> attach(const std::string& terminal) override {
    return owner_.attach(terminal);
  }
  backend::Done write(const std::string& terminal, const std::string& text,
                      const std::optional<std::string>& key) override {
    auto send = [&](raw::LocalLink& link, raw::LocalLink::Answer answer) {
      return link.write(terminal, text, key, std::move(answer));
    };
    if (auto started = owner_.start_typed("terminal.input.write", terminal, send, finished_)) return *started;
    return start("terminal.input.write", Json{{"terminal", terminal}, {"text", text}}, key);
  }
  backend::Done keys(const std::string& terminal, const std::vector<std::string>& chords,
                     const std::optional<std::string>& key) override {
    auto send = [&](raw::LocalLink& link, raw::LocalLink::Answer answer) {
      return link.keys(terminal, chords, key, std::move(answer));
    };
    if (auto started = owner_.start_typed("terminal.input.keys", terminal, send, finished_)) return *started;
    return start("terminal.input.keys", Json{{"terminal", terminal}, {"keys", chords}}, key);
  }
  backend::Done mouse(const std::string& terminal, const backend::MouseInput& input,
                      const std::optional<std::string>& key) override {
    return start("terminal.input.mouse", mouse_params(terminal, input), key);
  }
  backend::Done focus_direction(const topology::PanePath& path, backend::PaneDirection direction,
                                const std::optional<std::string>& key) override {
    return start("pane.focus_direction", direction_params(path, direction), key);
  }
  backend::Done focus_pane(const topology::PanePath& path, const std::optional<std::string>& key) override {
    return start("pane.focus", pane_params(path), key);
  }
  backend::Done focus_tab(const topology::PanePath& path, const std::string& tab,
                          const std::optional<std::string>& key) override {
    return start("tab.focus", tab_params(path, tab), key);
  }

 private:
  backend::Done start(const std::string& operation, const Json& params, const std::optional<std::string>& key) {
    return owner_.start(operation, params, key, std::exchange(finished_, nullptr));
  }
  LiveTerminal& owner_;
  std::function<void(backend::Done)> finished_;
};

bool LiveTerminal::start_call(const std::function<void(backend::TerminalBackend&)>& call,
                              std::function<void(backend::Done)> finished) {
  {
    std::lock_guard guard(start_lock_);
    bool usable = false;
    if (starts_) {
      std::lock_guard started(starts_->started->lock);
      usable = !starts_->started->ended;
    }
    if (!usable) {
      starts_.reset();
      auto connection = raw::LineConnection::connect_in_process(socket_);
      if (!connection) return false;
      auto started = std::make_shared<Started>();
      // Responses are matched to their callers on the service's thread as
      // they arrive; nothing else comes on this connection.
      auto take = [started](Json& message) {
        if (!message.is_object()) return true;
        auto type = message.find("type");
        auto id = message.find("id");
        if (type == message.end() || *type != "response" || id == message.end() || !id->is_string()) return true;
        Waiting entry;
        {
          std::lock_guard guard(started->lock);
          auto it = started->waiting.find(id->get<std::string>());
          if (it == started->waiting.end()) return true;
          entry = std::move(it->second);
          started->waiting.erase(it);
        }
        auto outcome = answer(message, entry.operation, entry.terminal);
        if (entry.finished) entry.finished(outcome ? backend::done() : backend::Done(fail(std::move(outcome.error()))));
        return true;
      };
      auto ended = [started] {
        std::map<std::string, Waiting> waiting;
        {
          std::lock_guard guard(started->lock);
          started->ended = true;
          waiting.swap(started->waiting);
        }
        for (auto& [id, entry] : waiting)
          if (entry.finished) entry.finished(fail(BackendError::transport("connection closed")));
      };
      if (!connection->hand_over(take, ended)) return false;
      starts_.emplace(StartConnection{std::move(*connection), std::move(started), 1});
    }
  }
  Starter view(*this, std::move(finished));
  call(view);
  return true;
}

backend::Done LiveTerminal::start(const std::string& operation, const Json& params,
                                  const std::optional<std::string>& key, std::function<void(backend::Done)> finished) {
  const Json full = placed(params);
  std::lock_guard guard(start_lock_);
  if (!starts_) return fail(BackendError::transport("connection closed"));
  const std::string id = "s" + std::to_string(starts_->next++);
  {
    std::lock_guard started(starts_->started->lock);
    if (starts_->started->ended) return fail(BackendError::transport("connection closed"));
    starts_->started->waiting.emplace(id, Waiting{std::move(finished), operation, terminal_of(full)});
  }
  if (auto error = starts_->connection.write_request(raw::request_value(id, operation, full, key))) {
    std::lock_guard started(starts_->started->lock);
    starts_->started->waiting.erase(id);
    return fail(std::move(*error));
  }
  return backend::done();
}

std::optional<backend::Done> LiveTerminal::start_typed(const std::string& operation, const std::string& terminal,
                                                       const TypedSend& send,
                                                       std::function<void(backend::Done)>& finished) {
  std::lock_guard guard(start_lock_);
  raw::LocalLink* link = starts_ ? starts_->connection.typed_link() : nullptr;
  if (!link) return std::nullopt;
  const std::string id = "s" + std::to_string(starts_->next++);
  auto started = starts_->started;
  {
    std::lock_guard lock(started->lock);
    if (started->ended) return backend::Done(fail(BackendError::transport("connection closed")));
    started->waiting.emplace(id, Waiting{std::exchange(finished, nullptr), operation, terminal});
  }
  // Answered on the service's thread, as the responses of `start` are.
  auto answer = [started, id](std::optional<raw::LocalLink::Refusal> refusal) {
    Waiting entry;
    {
      std::lock_guard lock(started->lock);
      auto it = started->waiting.find(id);
      if (it == started->waiting.end()) return;
      entry = std::move(it->second);
      started->waiting.erase(it);
    }
    if (!entry.finished) return;
    if (refusal) entry.finished(fail(refused(entry.operation, refusal->code, refusal->message, entry.terminal)));
    else entry.finished(backend::done());
  };
  if (!send(*link, std::move(answer))) {
    std::lock_guard lock(started->lock);
    started->waiting.erase(id);
    return backend::Done(fail(BackendError::transport("connection closed")));
  }
  return backend::done();
}

backend::PollResult<model::SessionItem> RawEvents::poll(backend::Duration timeout) {
  return poll_decoded<model::SessionItem>(stream_, timeout, [](const Json& item) { return protocol::decode_session(item); });
}

backend::PollResult<model::RenderItem> RawAttachment::poll(backend::Duration timeout) {
  return poll_decoded<model::RenderItem>(stream_, timeout, [](const Json& item) { return protocol::decode_render(item); });
}

bool RawAttachment::hand_items(std::function<void(model::RenderItem)> item) {
  return stream_.hand_items([item = std::move(item)](Json value) {
    if (auto decoded = protocol::decode_render(value)) item(std::move(*decoded));
  });
}

backend::Done RawAttachment::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!stream_.lease()) return fail(BackendError::transport("attachment has no viewer lease"));
  auto result = stream_.control("terminal.viewer.resize",
                                Json{{"attachment_lease", *stream_.lease()}, {"cols", cols}, {"rows", rows}});
  if (!result) return fail(std::move(result.error()));
  return backend::done();
}

backend::Done RawAttachment::release() {
  if (!stream_.lease()) return fail(BackendError::transport("attachment has no viewer lease"));
  auto result = stream_.control("terminal.viewer.release", Json{{"attachment_lease", *stream_.lease()}});
  if (!result) return fail(std::move(result.error()));
  return backend::done();
}

}  // namespace pelk_bridge::live
