#include "terminal/multiplexer/commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sys/wait.h>

#include <cstring>

#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::quote {

namespace {
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' || c == '@';
}
}  // namespace

std::string quote_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (unsigned char c : bytes) {
    if (plain(c) || c == ' ') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
  return out;
}

bool bare_word(std::string_view bytes) {
  if (bytes.empty()) return false;
  for (unsigned char c : bytes) {
    if (!plain(c)) return false;
  }
  return true;
}

}  // namespace pelk_tmux::quote

namespace pelk_tmux::control {

std::string TmuxError::display() const {
  if (kind_ == Kind::Unavailable) return "tmux is unavailable: " + text_;
  return text_;
}

bool TmuxError::no_server() const {
  return text_.find("no server running") != std::string::npos ||
         text_.find("error connecting to") != std::string::npos ||
         text_.find("No such file or directory") != std::string::npos;
}

bool TmuxError::not_found() const {
  if (kind_ != Kind::Failed) return false;
  return text_.find("can't find") != std::string::npos || text_.find("no such") != std::string::npos;
}

std::string Cmd::name() const {
  if (parts_.empty()) return {};
  return text::lossy_utf8(parts_.front());
}

std::string Cmd::line() const {
  std::string out;
  bool first = true;
  for (const auto& p : parts_) {
    if (!first) out += ' ';
    first = false;
    if (quote::bare_word(p)) {
      out += p;
    } else {
      out += quote::quote_bytes(p);
    }
  }
  if (parts_.empty()) out = "\"\"";
  return out;
}

process::Spec Tmux::command() const {
  process::Spec spec;
  spec.program = executable.string();
  spec.args.push_back("-u");
  if (auto* n = std::get_if<SocketName>(&socket)) {
    spec.args.push_back("-L");
    spec.args.push_back(n->name);
  } else {
    spec.args.push_back("-S");
    spec.args.push_back(std::get<SocketPath>(socket).path.string());
  }
  if (configuration) {
    spec.args.push_back("-f");
    spec.args.push_back(configuration->string());
  }
  spec.env_remove = environment_removals;
  spec.env_add = environment_additions;
  return spec;
}

namespace {
asio::awaitable<LinesResult> run_oneshot(Tmux tmux, Cmd cmd);
}

asio::awaitable<LinesResult> Tmux::oneshot(Cmd cmd) const { return run_oneshot(*this, std::move(cmd)); }

namespace {
asio::awaitable<LinesResult> run_oneshot(Tmux tmux, Cmd cmd) {
  const auto& executable = tmux.executable;
  auto executor = co_await asio::this_coro::executor;
  process::Spec spec = tmux.command();
  for (const auto& p : cmd.parts()) spec.args.push_back(p);
  std::error_code ec;
  auto child = process::Child::spawn(executor, spec, process::Stdio::null, process::Stdio::piped,
                                     process::Stdio::piped, ec);
  if (!child) co_return TmuxError::unavailable(executable.string() + ": " + ec.message());

  // Read both streams side by side so that neither can fill up and block tmux.
  using namespace boost::asio::experimental::awaitable_operators;
  auto [out, err] = co_await (process::read_all(*child->out()) && process::read_all(*child->err()));
  int status = co_await child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text(pelk_tmux::text::trim_unicode(pelk_tmux::text::lossy_utf8(err)));
    if (text.empty()) text = cmd.name() + " failed";
    co_return TmuxError::failed(std::move(text));
  }
  co_return lines(out);
}
}  // namespace

Lines lines(std::string_view bytes) {
  std::string text = pelk_tmux::text::lossy_utf8(bytes);
  Lines out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace pelk_tmux::control
