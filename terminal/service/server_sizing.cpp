// Viewer sizing: a terminal's window switched to a manual size so that the
// pane gets the requested cells, and handed back to tmux's own sizing.
#include <algorithm>
#include <cmath>

#include "terminal/service/server_ops.hpp"

namespace pelk_tmux::ops {

using nlohmann::json;
using control::Cmd;

namespace {
OpError pane_gone(std::uint32_t pane) { return OpError::not_found("terminal", "%" + std::to_string(pane)); }

std::uint16_t scaled(std::uint16_t want, std::uint16_t window, std::uint16_t pane) {
  double v = std::round(static_cast<double>(want) * window / std::max<double>(pane, 1));
  v = std::min(v, 65535.0);
  v = std::min(v, 1000.0);
  if (v < 1) v = 1;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

asio::awaitable<Outcome<std::pair<std::uint16_t, std::uint16_t>>> resize(server::Core& core, std::uint32_t pane,
                                                                         std::uint16_t cols, std::uint16_t rows) {
  using R = Outcome<std::pair<std::uint16_t, std::uint16_t>>;
  model::Model m = co_await core.model_copy();
  const auto* p = m.pane(pane);
  if (!p) co_return R(pane_gone(pane));
  const auto* w = m.window(p->window);
  if (!w) co_return R(OpError::not_found("screen", std::to_string(p->window)));
  std::string target = "@" + std::to_string(w->id);
  Cmd manual = Cmd("set-option").args({"-w", "-t", target, "window-size", "manual"});
  auto r = co_await core.run(std::move(manual));
  if (!r.ok()) co_return R(OpError::from(r.error()));
  std::size_t panes = std::count_if(m.panes.begin(), m.panes.end(), [&](const auto& row) { return row.window == w->id; });
  std::uint16_t tc = cols, tr = rows;
  if (panes != 1) {
    tc = scaled(cols, w->width, p->width);
    tr = scaled(rows, w->height, p->height);
  }
  bool needed = tc != w->width || tr != w->height || (panes == 1 && (p->width != cols || p->height != rows));
  if (needed) {
    Cmd resizeCmd = Cmd("resize-window").args({"-t", target, "-x", std::to_string(tc), "-y", std::to_string(tr)});
    auto rr = co_await core.run(std::move(resizeCmd));
    if (!rr.ok()) co_return R(OpError::from(rr.error()));
    if (auto err = co_await core.refresh()) co_return R(OpError::from(*err));
  }
  model::Model fresh = co_await core.model_copy();
  // A pane that vanished meanwhile is answered with the size it was given.
  const auto* after = fresh.pane(pane);
  if (!after) co_return R(std::make_pair(cols, rows));
  co_return R(std::make_pair(after->width, after->height));
}

asio::awaitable<Outcome<std::pair<std::uint16_t, std::uint16_t>>> release_size(server::Core& core, std::uint32_t pane) {
  using R = Outcome<std::pair<std::uint16_t, std::uint16_t>>;
  model::Model m = co_await core.model_copy();
  const auto* p = m.pane(pane);
  if (!p) co_return R(pane_gone(pane));
  auto remembered = std::make_pair(p->width, p->height);
  std::string target = "@" + std::to_string(p->window);
  Cmd unset = Cmd("set-option").args({"-w", "-u", "-t", target, "window-size"});
  auto r = co_await core.run(std::move(unset));
  if (!r.ok()) co_return R(OpError::from(r.error()));
  Cmd automatic = Cmd("resize-window").args({"-A", "-t", target});
  co_await core.run(std::move(automatic));
  if (auto err = co_await core.refresh()) co_return R(OpError::from(*err));
  model::Model fresh = co_await core.model_copy();
  if (const auto* after = fresh.pane(pane)) co_return R(std::make_pair(after->width, after->height));
  co_return R(remembered);
}

asio::awaitable<Value> terminal_size_set(server::Core& core, const model::Model& m, const json& params) {
  auto p = pane_target(m, params);
  if (p.index() == 1) co_return Value(std::get<1>(p));
  std::uint32_t pane = std::get<0>(p);
  std::string terminal = ids::terminal(m.id_scope, pane);
  auto size = size_params(params);
  if (size.index() == 1) co_return Value(std::get<1>(size));
  auto wanted = std::get<0>(size);
  auto result = wanted ? co_await resize(core, pane, wanted->first, wanted->second) : co_await release_size(core, pane);
  if (result.index() == 1) co_return Value(std::get<1>(result));
  auto [cols, rows] = std::get<0>(result);
  co_return Value(json{{"terminal", terminal},
                       {"cols", cols},
                       {"rows", rows},
                       {"policy", wanted ? json("fixed") : json(nullptr)}});
}

}  // namespace pelk_tmux::ops
