/*
 * Turns the loosely typed attribute values of elements into plain C++ values: the readers accept a
 * null element, ask for one attribute and give an empty result when it holds another type.
 * windowMatching builds on elements() and frame() to find a window by its place on the screen.
 * Nothing is cached, so each call asks the element again.
 */
#include "service/windows/popouts/accessibility.hpp"

#include <algorithm>
#include <cmath>

namespace ombrel::popouts {

Box Box::intersect(const Box& o) const {
  double l = std::max(left(), o.left()), t = std::max(top(), o.top());
  double r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
  // Boxes that only touch do not overlap: x from 0 to 10 and from 10 to 20 give l = r = 10, hence
  // the all-zero box.
  if (r <= l || b <= t) return Box{};
  return Box{l, t, r - l, b - t};
}

ElementRef element(const ElementRef& e, std::string_view name) {
  if (!e) return nullptr;
  Value v = e->attribute(name);
  if (auto* p = std::get_if<ElementRef>(&v)) return *p;
  return nullptr;
}

std::vector<ElementRef> elements(const ElementRef& e, std::string_view name) {
  if (!e) return {};
  Value v = e->attribute(name);
  if (auto* p = std::get_if<std::vector<ElementRef>>(&v)) {
    std::vector<ElementRef> out;
    // Null entries are dropped, so callers can use what they get without a check.
    for (auto& item : *p)
      if (item) out.push_back(item);
    return out;
  }
  return {};
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> text(const ElementRef& e, std::string_view name) {
  if (!e) return std::nullopt;
  Value v = e->attribute(name);
  auto* p = std::get_if<std::string>(&v);
  if (!p) return std::nullopt;
  std::string t = trim(*p);
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> strings(const ElementRef& e, std::string_view name) {
  if (!e) return {};
  Value v = e->attribute(name);
  if (auto* p = std::get_if<std::vector<std::string>>(&v)) return *p;
  return {};
}

std::optional<Box> frame(const ElementRef& e) {
  if (!e) return std::nullopt;
  Value v = e->attribute("AXFrame");
  if (auto* p = std::get_if<Box>(&v)) {
    // One NaN or infinite number makes the whole frame absent, since it would spoil later
    // arithmetic and comparisons.
    if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->width) || !std::isfinite(p->height))
      return std::nullopt;
    return *p;
  }
  return std::nullopt;
}

// Tells a false or zero value from an absent one, for which truth() gives false as well.
bool isNumber(const Value& v) { return std::holds_alternative<double>(v) || std::holds_alternative<bool>(v); }

bool truth(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  return false;
}

bool contains(const std::vector<ElementRef>& list, const ElementRef& e) {
  if (!e) return false;
  // Asks same() instead of comparing pointers, as two objects may stand for one user-interface
  // element.
  return std::any_of(list.begin(), list.end(), [&](const ElementRef& x) { return x && x->same(*e); });
}

bool containsText(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

ElementRef windowMatching(const ElementRef& application, const Box& bounds) {
  // The first match in list order wins; a window without a usable frame is passed over.
  for (auto& w : elements(application, "AXWindows")) {
    auto f = frame(w);
    if (!f) continue;
    if (std::abs(f->x - bounds.x) <= 1 && std::abs(f->y - bounds.y) <= 1 && std::abs(f->width - bounds.width) <= 1 &&
        std::abs(f->height - bounds.height) <= 1)
      return w;
  }
  return nullptr;
}

}  // namespace ombrel::popouts
