#include "terminal/multiplexer/pane_scanners.hpp"

#include "terminal/multiplexer/numbers.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::kitty {

namespace {
constexpr unsigned char ESC = 0x1B, CAN = 0x18, SUB = 0x1A;
}

std::vector<Packet> Parser::feed(std::string_view escaped) {
  std::vector<Packet> out;
  control::decode_escaped(escaped, [&](unsigned char c) { byte(c, out); });
  return out;
}

void Parser::byte(unsigned char c, std::vector<Packet>& out) {
  if (c == CAN || c == SUB) {
    body_.clear();
    state_ = State::ground;
    return;
  }
  switch (state_) {
    case State::ground:
      if (c == ESC) state_ = State::escape;
      break;
    case State::escape:
      if (c == ESC) break;
      state_ = c == '_' ? State::apc : State::ground;
      break;
    case State::apc:
      state_ = c == ESC ? State::escape : c == 'G' ? State::body : State::ground;
      break;
    case State::body:
      if (c == ESC) {
        state_ = State::body_escape;
      } else if (body_.size() >= kMaxPacket) {
        body_.clear();
        body_.shrink_to_fit();
        state_ = State::overflow;
      } else {
        body_ += static_cast<char>(c);
      }
      break;
    case State::body_escape:
      if (c == ESC) break;
      if (c == '\\') {
        out.push_back(Packet{std::move(body_)});
        body_ = std::string();
        state_ = State::ground;
      } else if (c == '_') {
        body_.clear();
        state_ = State::apc;
      } else {
        body_.clear();
        state_ = State::ground;
      }
      break;
    case State::overflow:
      if (c == ESC) state_ = State::escape;
      break;
  }
}

}  // namespace pelk_tmux::kitty

namespace pelk_tmux::notifications {

namespace {
constexpr unsigned char ESC = 0x1B, BEL = 0x07;
constexpr const char* kDefaultTitle = "Terminal notification";
}  // namespace

std::vector<Notification> Parser::feed(std::string_view escaped) {
  std::vector<Notification> out;
  control::decode_escaped(escaped, [&](unsigned char c) { byte(c, out); });
  return out;
}

void Parser::byte(unsigned char c, std::vector<Notification>& out) {
  auto finish = [&] {
    if (auto n = decode(buffer_)) out.push_back(std::move(*n));
    buffer_.clear();
    state_ = State::ground;
  };
  switch (state_) {
    case State::ground:
      if (c == BEL) {
        out.push_back(Notification{kDefaultTitle, "The terminal rang the bell."});
      } else if (c == ESC) {
        state_ = State::escape;
      }
      break;
    case State::escape:
      if (c == ']') {
        buffer_.clear();
        state_ = State::osc;
      } else if (c == 'P' || c == '^' || c == '_') {
        state_ = State::string;
      } else if (c != ESC) {
        state_ = State::ground;
      }
      break;
    case State::osc:
      if (c == BEL) {
        finish();
      } else if (c == ESC) {
        state_ = State::osc_escape;
      } else if (buffer_.size() >= kMaxPayload) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        state_ = State::discard;
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;
    case State::osc_escape:
      if (c == '\\') {
        finish();
      } else {
        buffer_.clear();
        state_ = State::discard;
      }
      break;
    case State::discard:
      if (c == BEL) state_ = State::ground;
      else if (c == ESC) state_ = State::discard_escape;
      break;
    case State::discard_escape:
      state_ = c == '\\' ? State::ground : State::discard;
      break;
    case State::string:
      if (c == ESC) state_ = State::string_escape;
      break;
    case State::string_escape:
      state_ = c == '\\' ? State::ground : State::string;
      break;
  }
}

std::optional<Notification> decode(std::string_view payload) {
  std::string text = text::lossy_utf8(payload);
  std::string_view t = text;
  std::string title, body;
  if (t.starts_with("9;")) {
    std::string_view rest = t.substr(2);
    if (rest.starts_with("4;")) return std::nullopt;
    title = kDefaultTitle;
    body = std::string(rest);
  } else if (t.size() >= 11 && t.starts_with("777;notify;")) {
    std::string_view rest = t.substr(11);
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) {
      title = std::string(rest);
    } else {
      title = std::string(rest.substr(0, semi));
      body = std::string(rest.substr(semi + 1));
    }
  } else {
    return std::nullopt;
  }
  title = clean(title);
  body = clean(body);
  if (!title.empty()) return Notification{std::move(title), std::move(body)};
  if (!body.empty()) return Notification{kDefaultTitle, std::move(body)};
  return std::nullopt;
}

std::string clean(std::string_view input) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // The input is valid UTF-8 (decoded above or by the caller).
  std::string owned;
  if (!text::valid_utf8(input)) {
    owned = text::lossy_utf8(input);
    input = owned;
  }
  while (pos < input.size() && kept < 2000) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(input, pos);
    bool keep = cp == U'\n' || !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
    if (keep) {
      out.append(input.substr(start, pos - start));
      ++kept;
    }
  }
  return std::string(text::trim_unicode(out));
}

}  // namespace pelk_tmux::notifications

namespace pelk_tmux::control {

std::optional<Placement> kitty_placement(std::string_view line) {
  constexpr std::string_view prefix = "%ombrel-kitty ";
  if (line.size() <= 13 || !line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  auto word = [&](std::string_view& out) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    out = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
    return true;
  };
  std::string_view pane, x, y, cw, ch, alt;
  if (!word(pane) || !word(x) || !word(y) || !word(cw) || !word(ch) || !word(alt)) return std::nullopt;
  if (!pane.starts_with('%')) return std::nullopt;
  Placement p;
  auto pn = parse_u32(pane.substr(1));
  auto xn = parse_u16(x), yn = parse_u16(y), cwn = parse_u16(cw), chn = parse_u16(ch);
  if (!pn || !xn || !yn || !cwn || !chn) return std::nullopt;
  if (alt != "0" && alt != "1") return std::nullopt;
  p.pane = *pn;
  p.x = *xn;
  p.y = *yn;
  p.cell_width = *cwn;
  p.cell_height = *chn;
  p.alternate = alt == "1";
  p.keys = std::string(rest);
  return p;
}

}  // namespace pelk_tmux::control
