#include "service/windows/window_catalog.hpp"

#include <unistd.h>

namespace ombrel::windows {

WindowCatalog::WindowCatalog(std::string display) : display_(std::move(display)) {}

WindowCatalog& WindowCatalog::shared() {
  static WindowCatalog catalog;
  return catalog;
}

x11::Connection* WindowCatalog::connection() {
  if (x_ && x_->broken()) x_.reset();
  if (!x_) {
    try {
      x_ = std::make_unique<x11::Connection>(display_);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return x_.get();
}

WindowCatalog::Info WindowCatalog::info(const x11::TopWindow& w) {
  return {w.id, w.pid, w.owner, w.title, w.content.empty() && !w.bounds.empty() ? w.bounds : w.content, w.onScreen};
}

std::vector<WindowCatalog::Info> WindowCatalog::shareable(const std::vector<x11::TopWindow>& windows, int32_t self) {
  std::vector<Info> list;
  for (const auto& w : windows) {
    if (!w.onScreen || w.layer != x11::kNormalLayer || !(w.alpha > 0) || w.pid == self) continue;
    Info i = info(w);
    if (i.bounds.width < 64 || i.bounds.height < 48) continue;
    list.push_back(std::move(i));
  }
  return list;
}

std::vector<WindowCatalog::Info> WindowCatalog::onScreen() {
  std::lock_guard guard(lock_);
  auto* x = connection();
  if (!x) return {};
  return shareable(x11::topWindows(*x), static_cast<int32_t>(getpid()));
}

std::map<uint32_t, WindowCatalog::Info> WindowCatalog::windows(const std::vector<uint32_t>& ids) {
  std::map<uint32_t, Info> found;
  if (ids.empty()) return found;
  std::lock_guard guard(lock_);
  auto* x = connection();
  if (!x) return found;
  for (uint32_t id : ids)
    if (auto w = x11::describeWindow(*x, id)) found[id] = info(*w);
  return found;
}

}  // namespace ombrel::windows
