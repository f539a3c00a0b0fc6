#pragma once
// The hub's view of one multiplexer session of a terminal service: its name,
// a stream of session items, one attachment per watched terminal, and the
// input and focus mutations headsets ask for. Every failure is a
// BackendError value. Identifiers crossing this interface are the terminal
// service's own id texts, never the hub's wire ids.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "terminal/documents/item_decoding.hpp"
#include "terminal/protocol/result.hpp"

namespace pelk_bridge::topology {

// The backend ids that locate a pane for the focus operations.
struct PanePath {
  std::string workspace;
  std::string screen;
  std::string pane;
  bool operator==(const PanePath&) const = default;
};

}  // namespace pelk_bridge::topology

namespace pelk_bridge::backend {

class BackendError {
 public:
  enum class Kind { Transport, UnknownTerminal };

  static BackendError transport(std::string text) { return BackendError(Kind::Transport, std::move(text)); }
  static BackendError unknown_terminal(std::string id) { return BackendError(Kind::UnknownTerminal, std::move(id)); }

  Kind kind() const { return kind_; }
  // Transport: the text; UnknownTerminal: the terminal id.
  const std::string& detail() const { return detail_; }
  // "unknown terminal {id}", or the transport text alone.
  std::string message() const { return kind_ == Kind::UnknownTerminal ? "unknown terminal " + detail_ : detail_; }
  // "Transport(\"...\")" or "UnknownTerminal(\"...\")".
  std::string debug() const {
    return std::string(kind_ == Kind::UnknownTerminal ? "UnknownTerminal" : "Transport") + "(\"" + detail_ + "\")";
  }
  bool operator==(const BackendError&) const = default;

 private:
  BackendError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Success without a value, or the error.
using Done = Result<std::monostate, BackendError>;
inline Done done() { return std::monostate{}; }

// One poll of a stream: an item, nothing within the time-out, or the end.
template <class T>
struct StreamPoll {
  enum class Kind { Item, Idle, Ended };
  Kind kind = Kind::Idle;
  std::optional<T> item;
  std::string reason;  // Ended: the service's reason, or "ended"

  static StreamPoll of(T value) { return {Kind::Item, std::move(value), {}}; }
  static StreamPoll idle() { return {Kind::Idle, std::nullopt, {}}; }
  static StreamPoll ended(std::string why) { return {Kind::Ended, std::nullopt, std::move(why)}; }
};

template <class T>
using PollResult = Result<StreamPoll<T>, BackendError>;

enum class PaneDirection : std::uint8_t { Left, Right, Up, Down };
enum class MouseAction : std::uint8_t { Down, Up, Move, Wheel };
enum class MouseButton : std::uint8_t { Left, Middle, Right };
enum class Modifier : std::uint8_t { Shift, Control, Alt, Meta };

struct MouseInput {
  MouseAction action = MouseAction::Down;
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  std::vector<Modifier> modifiers;  // in the order given, repeats allowed
  std::optional<MouseButton> button;
  std::optional<std::int32_t> delta_rows;
  std::optional<std::int32_t> delta_columns;
  bool operator==(const MouseInput&) const = default;
};

using Duration = std::chrono::steady_clock::duration;

// A stream of items, used by one thread at a time. Destroying it closes its
// connection.
template <class T>
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // Waits at most about `timeout` (at least 1 ms) for the next item.
  // Returns Ended once the stream ended and, without reading, on every later
  // poll (with "ended"). An error leaves the stream unusable.
  virtual PollResult<T> poll(Duration timeout) = 0;
  // Marks the stream ended and shuts its connection down; harmless twice.
  virtual void cancel() = 0;
};

using SessionStream = ItemStream<model::SessionItem>;

// A terminal attachment: render items plus the viewer controls.
class Attachment : public ItemStream<model::RenderItem> {
 public:
  virtual Done resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Gives the viewer lease back.
  virtual Done release() = 0;
  // Hands every later render item to `item` in order, on the thread that
  // receives it, as soon as it arrives, instead of keeping it for poll (which
  // then yields only the end); `item` must not block. False when this
  // attachment can only be polled.
  virtual bool hand_items(std::function<void(model::RenderItem)> item) {
    (void)item;
    return false;
  }
};

// Shared by several threads at once; implementations serialise what must be.
class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;
  virtual std::string session_name() const = 0;
  virtual Result<std::unique_ptr<SessionStream>, BackendError> events() = 0;
  virtual Result<std::unique_ptr<Attachment>, BackendError> attach(const std::string& terminal) = 0;
  virtual Done write(const std::string& terminal, const std::string& text, const std::optional<std::string>& key) = 0;
  virtual Done keys(const std::string& terminal, const std::vector<std::string>& chords,
                    const std::optional<std::string>& key) = 0;
  virtual Done mouse(const std::string& terminal, const MouseInput& input, const std::optional<std::string>& key) = 0;
  virtual Done focus_direction(const topology::PanePath& path, PaneDirection direction,
                               const std::optional<std::string>& key) = 0;
  virtual Done focus_pane(const topology::PanePath& path, const std::optional<std::string>& key) = 0;
  virtual Done focus_tab(const topology::PanePath& path, const std::string& tab,
                         const std::optional<std::string>& key) = 0;

  // Runs `call` against a view of this backend whose input and focus calls
  // only start their request and return at once (success meaning started);
  // each one's outcome goes to `finished`, on any thread. Requests started
  // this way are carried out in the order they were started. False, with
  // `call` not run, when this backend has no such view: the caller then makes
  // the call itself and waits for it.
  virtual bool start_call(const std::function<void(TerminalBackend&)>& call, std::function<void(Done)> finished) {
    (void)call;
    (void)finished;
    return false;
  }
};

}  // namespace pelk_bridge::backend
