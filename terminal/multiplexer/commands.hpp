#pragma once
// tmux commands: how tmux is started, how one command is built and written as
// a control-mode line, one-shot tmux children, and the error type.
#include <boost/asio.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "terminal/multiplexer/process.hpp"

namespace pelk_tmux::quote {

// One argument in tmux's double-quoted form: letters, digits and
// " _-./,:=+@" are copied, every other byte is a backslash and three octal digits.
std::string quote_bytes(std::string_view bytes);

}  // namespace pelk_tmux::quote

namespace pelk_tmux::control {

namespace asio = boost::asio;

class TmuxError {
 public:
  enum class Kind { Failed, Unavailable };

  static TmuxError failed(std::string text) { return TmuxError(Kind::Failed, std::move(text)); }
  // `delivered`: the command's line may have reached tmux before the client
  // ended, so it may have run; such a command must not be run a second time.
  static TmuxError unavailable(std::string text, bool delivered = false) {
    TmuxError e(Kind::Unavailable, std::move(text));
    e.delivered_ = delivered;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool delivered() const { return delivered_; }
  // "tmux is unavailable: {}" for Unavailable, the text itself for Failed.
  std::string display() const;

  // tmux is not running (or cannot be reached or started).
  bool no_server() const;
  // tmux could not find the object a command named.
  bool not_found() const;

  bool operator==(const TmuxError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  TmuxError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  bool delivered_ = false;
};

// Output lines or an error.
template <class T>
class Result {
 public:
  Result() : v_(T{}) {}
  Result(T value) : v_(std::move(value)) {}
  Result(TmuxError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const TmuxError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TmuxError> v_;
};

using Lines = std::vector<std::string>;
using LinesResult = Result<Lines>;

// One tmux command: its name and arguments, as bytes.
class Cmd {
 public:
  static Cmd make(std::string_view name) { return Cmd(name); }
  explicit Cmd(std::string_view name) { parts_.emplace_back(name); }

  Cmd& arg(std::string_view text) & {
    parts_.emplace_back(text);
    return *this;
  }
  Cmd&& arg(std::string_view text) && {
    parts_.emplace_back(text);
    return std::move(*this);
  }
  Cmd& arg_bytes(std::string_view bytes) & { return arg(bytes); }
  Cmd&& arg_bytes(std::string_view bytes) && { return std::move(*this).arg(bytes); }
  Cmd& args(const std::vector<std::string>& texts) & {
    for (const auto& t : texts) parts_.push_back(t);
    return *this;
  }
  Cmd&& args(const std::vector<std::string>& texts) && {
    for (const auto& t : texts) parts_.push_back(t);
    return std::move(*this);
  }

  // The name as text (invalid UTF-8 replaced), empty when there is none.
  std::string name() const;
  // The command as one control-mode line (no line feed).
  std::string line() const;
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  std::vector<std::string> parts_;
};

// How tmux is started.
struct Tmux {
  // The server: a socket name (-L) or a socket path (-S).
  struct SocketName {
    std::string name;
  };
  struct SocketPath {
    std::filesystem::path path;
  };
  std::variant<SocketName, SocketPath> socket = SocketName{"ombrel"};
  std::filesystem::path executable = "tmux";
  std::vector<std::pair<std::string, std::string>> environment_additions;
  std::vector<std::string> environment_removals;
  std::optional<std::filesystem::path> configuration;

  // The child description: -u, the socket, -f with the configuration, and the
  // environment changes. Not started.
  process::Spec command() const;

  // Runs `cmd` as a one-shot tmux child (arguments unquoted) and returns its
  // output lines. The awaitable holds its own copies of the command and of
  // this description.
  asio::awaitable<LinesResult> oneshot(Cmd cmd) const;
};

// The bytes as UTF-8 (invalid sequences replaced) cut at each line feed; a
// final empty piece is dropped; carriage returns stay.
Lines lines(std::string_view bytes);

}  // namespace pelk_tmux::control
