#include "terminal/multiplexer/ids.hpp"

#include "terminal/multiplexer/numbers.hpp"

namespace pelk_tmux::ids {

std::string_view prefix(Kind kind) {
  switch (kind) {
    case Kind::workspace: return "ws_";
    case Kind::screen: return "screen_";
    case Kind::pane: return "pane_";
    case Kind::tab: return "tab_";
    case Kind::terminal: return "term_";
  }
  return "";
}

std::string make(Kind kind, std::string_view scope, std::uint32_t number) {
  std::string out(prefix(kind));
  out += scope;
  out += '_';
  out += std::to_string(number);
  return out;
}

std::string workspace(std::string_view scope, std::uint32_t n) { return make(Kind::workspace, scope, n); }
std::string screen(std::string_view scope, std::uint32_t n) { return make(Kind::screen, scope, n); }
std::string pane(std::string_view scope, std::uint32_t n) { return make(Kind::pane, scope, n); }
std::string tab(std::string_view scope, std::uint32_t n) { return make(Kind::tab, scope, n); }
std::string terminal(std::string_view scope, std::uint32_t n) { return make(Kind::terminal, scope, n); }

std::optional<std::uint32_t> number(Kind kind, std::string_view scope, std::string_view id) {
  std::string_view p = prefix(kind);
  if (!id.starts_with(p)) return std::nullopt;
  id.remove_prefix(p.size());
  if (!id.starts_with(scope)) return std::nullopt;
  id.remove_prefix(scope.size());
  if (!id.starts_with('_')) return std::nullopt;
  id.remove_prefix(1);
  return parse_u32(id);
}

}  // namespace pelk_tmux::ids
