#include "service/windows/popouts/browser_tab_popout.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <thread>

#include "common/json_reading.hpp"
#include "service/windows/popouts/browser_tab_url.hpp"

namespace ombrel::popouts {

namespace {

constexpr int kWalkLimit = 24;
constexpr int kLevels = 6;
constexpr std::size_t kPerLevel = 80;
constexpr std::size_t kChildrenTaken = 40;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> webURL(const Value& v) {
  if (auto* u = std::get_if<UrlValue>(&v)) return BrowserTabURL::parse(u->absolute);
  if (auto* t = std::get_if<std::string>(&v)) return BrowserTabURL::parse(*t);
  return std::nullopt;
}

bool sameElement(const ElementRef& a, const ElementRef& b) { return a && b && a->same(*b); }

// The text of the tab's own label, two levels down at most. Chromium names a
// tab by its tooltip ("Docs - Memory usage - 23.3 MB"), whose start is the
// label; a label that is not where the name starts is someone else's.
std::optional<std::string> ownLabel(const ElementRef& tab, const std::optional<std::string>& name) {
  std::vector<ElementRef> level = elements(tab, "AXChildren");
  for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
    std::vector<ElementRef> below;
    for (const auto& child : level) {
      if (text(child, "AXRole") == "AXStaticText") {
        auto label = text(child, "AXTitle");
        if (!label) label = text(child, "AXValue");
        if (label && (!name || name->starts_with(*label))) return label;
      }
      if (depth == 0) {
        auto children = elements(child, "AXChildren");
        below.insert(below.end(), children.begin(), children.end());
      }
    }
    level = std::move(below);
  }
  return std::nullopt;
}

}  // namespace

std::optional<BrowserTabPopout> BrowserTabPopout::hit(const std::shared_ptr<Accessibility>& accessibility, Point point,
                                                      int32_t pid, const Box& bounds, const std::string& bundle) {
  if (!accessibility || !accessibility->trusted()) return std::nullopt;
  auto app = accessibility->application(pid);
  if (!app) return std::nullopt;
  app->setTimeout(0.15);
  auto window = windowMatching(app, bounds);
  if (!window) return std::nullopt;
  auto current = app->elementAt(point);
  if (!current) return std::nullopt;
  ElementRef candidate;
  bool confirmed = false, blocked = false;
  for (int examined = 0; examined < kWalkLimit && current; ++examined) {
    auto role = text(current, "AXRole");
    if (role == "AXWebArea") return std::nullopt;
    if (current->same(*window)) {
      if (!candidate || !confirmed || blocked) return std::nullopt;
      BrowserTabPopout out;
      auto name = text(candidate, "AXTitle");
      out.title = ownLabel(candidate, name).value_or(name.value_or(text(candidate, "AXDescription").value_or("Browser tab")));
      out.bundle = bundle;
      out.pid = pid;
      out.window = window;
      out.tab = candidate;
      out.accessibility = accessibility;
      return out;
    }
    auto parent = element(current, "AXParent");
    if (candidate) {
      if (role == "AXTabGroup" || contains(elements(current, "AXTabs"), candidate)) confirmed = true;
    } else if (role == "AXTab" || text(current, "AXSubrole") == "AXTabButton") {
      candidate = current, confirmed = true;
    } else if (!role) {
    } else if (role == "AXButton" && parent && contains(elements(parent, "AXTabs"), current)) {
      candidate = current, confirmed = true;
    } else if (role == "AXRadioButton") {
      candidate = current, confirmed = false;
    } else if (role == "AXButton" || role == "AXPopUpButton") {
      blocked = true;
    }
    current = parent;
  }
  return std::nullopt;
}

std::optional<std::string> BrowserTabPopout::resolveTitle(const DropExtensions& extensions) const {
  auto answer = extensions.resolve(bundle, nlohmann::json{{"kind", "browser-tab"}, {"title", title}});
  if (!answer) return std::nullopt;
  std::string error;
  auto value = readJson(*answer, &error);
  if (!value) throw std::runtime_error("The browser extension's answer is not JSON: " + error);
  if (!value->is_object()) return std::nullopt;
  auto kind = value->find("kind");
  if (kind == value->end() || !kind->is_string() || *kind != "browser-tab") return std::nullopt;
  auto t = safeMember(*value, "title", kMaxTitleBytes);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

bool BrowserTabPopout::selected() const {
  Value s = tab->attribute("AXSelected");
  if (isNumber(s)) return truth(s);
  Value v = tab->attribute("AXValue");
  if (isNumber(v)) return truth(v);
  return contains(elements(element(tab, "AXParent"), "AXSelectedChildren"), tab);
}

bool BrowserTabPopout::running() const { return accessibility->bundle(pid) == bundle; }

bool BrowserTabPopout::inWindow() const { return sameElement(element(tab, "AXWindow"), window); }

bool BrowserTabPopout::alive() const { return running() && inWindow(); }

std::optional<BrowserTabPopout::Document> BrowserTabPopout::document(const ElementRef& window) {
  auto windowURL = webURL(window ? window->attribute("AXDocument") : Value{});
  std::vector<ElementRef> level = elements(window, "AXChildren");
  std::optional<Document> best;
  double bestArea = 0;
  bool tie = false, sawWebArea = false;
  for (int depth = 0; depth < kLevels && !level.empty(); ++depth) {
    std::vector<ElementRef> next;
    for (std::size_t i = 0; i < level.size() && i < kPerLevel; ++i) {
      const auto& e = level[i];
      if (text(e, "AXRole") == "AXWebArea") {
        auto url = webURL(e->attribute("AXURL"));
        if (!url) continue;
        sawWebArea = true;
        if (windowURL && *url == *windowURL) return Document{*url, e};
        auto f = frame(e);
        double area = f ? f->width * f->height : 0;
        if (!best || area > bestArea) {
          best = Document{*url, e}, bestArea = area, tie = false;
        } else if (area == bestArea && *url != best->url) {
          tie = true;
        }
        continue;
      }
      auto children = elements(e, "AXChildren");
      if (children.size() > kChildrenTaken) children.resize(kChildrenTaken);
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  if (!windowURL) {
    if (!best || tie) return std::nullopt;
    return best;
  }
  if (!sawWebArea) return Document{*windowURL, nullptr};
  return std::nullopt;
}

std::vector<std::string> BrowserTabPopout::actions(const ElementRef& element) {
  if (!element) return {};
  return element->actions();
}

ElementRef BrowserTabPopout::closeButton() const {
  if (auto button = element(tab, "AXCloseButton"); button && containsText(actions(button), "AXPress")) return button;
  std::vector<ElementRef> candidates = elements(tab, "AXChildren");
  std::vector<ElementRef> nested;
  for (auto& c : candidates)
    if (text(c, "AXRole") == "AXGroup") {
      auto grandchildren = elements(c, "AXChildren");
      nested.insert(nested.end(), grandchildren.begin(), grandchildren.end());
    }
  candidates.insert(candidates.end(), nested.begin(), nested.end());
  for (auto& c : candidates) {
    if (text(c, "AXRole") != "AXButton" || !containsText(actions(c), "AXPress")) continue;
    auto id = text(c, "AXIdentifier");
    bool labelled = id == "tab-close-button" || id == "TabCloseButton";
    for (const char* name : {"AXTitle", "AXDescription", "AXHelp"}) {
      if (labelled) break;
      auto label = text(c, name);
      if (!label) continue;
      std::string l = lower(*label);
      labelled = l == "close tab" || l.starts_with("close tab (") || l == "close";
    }
    if (labelled) return c;
  }
  return nullptr;
}

std::optional<BrowserTabPopout::Source> BrowserTabPopout::prepare(std::stop_token stop) const {
  if (!alive()) return std::nullopt;
  std::optional<Document> previous;
  if (!selected()) {
    previous = document(window);
    if (!tab->perform("AXPress")) return std::nullopt;
    std::this_thread::sleep_for(kSettle);
  }
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    if (!alive() || stop.stop_requested()) return std::nullopt;
    if (selected()) {
      auto current = document(window);
      bool switched = current && (!previous || current->url != previous->url ||
                                  (current->webArea && previous->webArea && !current->webArea->same(*previous->webArea)));
      if (switched && selected() && (containsText(actions(tab), "AXClose") || closeButton()))
        return Source{current->url, *this};
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPoll);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

bool BrowserTabPopout::matches(const std::string& url) const {
  if (!running() || !inWindow() || !selected()) return false;
  auto d = document(window);
  if (!d || d->url != url) return false;
  return selected() && alive();
}

}  // namespace ombrel::popouts
