/*
 * Turns a screen point into a chat by climbing from the element under it towards the root. walk
 * remembers a tab or agent row it passes, then needs an ancestor to complete it: the tab strip, or
 * an identifier that worktreeID can read. hit prepares the application element, runs walk and
 * repeats it after a pause if no web content was met. The chat it returns holds strings rather
 * than elements, so resolve can query the extension later without reading the tree again.
 */
#include "service/windows/popouts/orca_tab_popout.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/json_reading.hpp"

namespace ombrel::popouts {

namespace {

// Bounds the climb, so a very deep tree or a loop of parents still ends.
constexpr int kClimbLimit = 40;

bool hasClass(const ElementRef& e, std::string_view name) { return containsText(strings(e, "AXDOMClassList"), name); }

// Finds the nearest match in depth-first order, the element itself included; depth is the number
// of levels below it that may be searched.
ElementRef label(const ElementRef& e, std::string_view cls, int depth) {
  if (!e) return nullptr;
  if (hasClass(e, cls)) return e;
  if (depth <= 0) return nullptr;
  for (auto& c : elements(e, "AXChildren"))
    if (auto found = label(c, cls, depth - 1)) return found;
  return nullptr;
}

std::optional<std::string> firstText(const ElementRef& e, int depth) {
  if (!e) return std::nullopt;
  // A static text without a readable value does not end the search; its children and later
  // siblings still get their turn.
  if (text(e, "AXRole") == "AXStaticText")
    if (auto v = text(e, "AXValue")) return v;
  if (depth <= 0) return std::nullopt;
  for (auto& c : elements(e, "AXChildren"))
    if (auto found = firstText(c, depth - 1)) return found;
  return std::nullopt;
}

std::optional<std::string> tabLabel(const ElementRef& tab) {
  // The marked label is preferred, as a tab can hold other text. Failing that, text on the tab
  // itself or directly under it serves.
  if (auto l = label(tab, "tab-label", 2))
    if (auto t = firstText(l, 3)) return t;
  return firstText(tab, 1);
}

ElementRef activeTab(const ElementRef& strip) {
  auto children = elements(strip, "AXChildren");
  // Tabs may be wrapped one level deep, so children are tried first and then grandchildren.
  std::vector<ElementRef> candidates = children;
  for (auto& c : children) {
    auto grandchildren = elements(c, "AXChildren");
    candidates.insert(candidates.end(), grandchildren.begin(), grandchildren.end());
  }
  for (auto& c : candidates)
    if (hasClass(c, "bg-tab-active")) return c;
  return nullptr;
}

using Hit = OrcaTabPopout::Hit;
using HitKind = OrcaTabPopout::HitKind;

Hit chat(int32_t pid, std::string title, std::optional<std::string> selected, std::optional<std::string> worktree) {
  return Hit{HitKind::chat, OrcaTabPopout{pid, std::move(title), std::move(selected), std::move(worktree)}};
}

// An empty result means that nothing on the way up was a tab or a row, which hit reports as the
// whole window. inWebArea is set as soon as web content is recognised, and tells hit whether a
// second look is worthwhile.
std::optional<Hit> walk(const ElementRef& app, Point point, int32_t pid, bool& inWebArea) {
  auto current = app->elementAt(point);
  if (!current) return Hit{HitKind::unavailable, {}};
  ElementRef tab;
  std::optional<std::string> rowLabel;
  bool sawRow = false, crossedButton = false;
  for (int examined = 0; examined < kClimbLimit && current; ++examined) {
    auto classes = strings(current, "AXDOMClassList");
    auto role = text(current, "AXRole");
    if (role == "AXWebArea") {
      inWebArea = true;
      break;
    }
    // The strip counts only after a tab was passed; a press on its empty part climbs on and ends
    // as a window hit.
    if ((containsText(classes, "terminal-tab-strip") || containsText(classes, "group/tab-strip")) && tab) {
      inWebArea = true;
      auto title = tabLabel(tab);
      if (!title) return Hit{HitKind::unavailable, {}};
      std::optional<std::string> selected;
      if (auto active = activeTab(current)) selected = tabLabel(active);
      return chat(pid, *title, selected, std::nullopt);
    }
    bool rowStep = containsText(classes, "agent-disclosure-row");
    if (containsText(classes, "bg-tab-active") || containsText(classes, "bg-tab-inactive")) {
      inWebArea = true;
      tab = nullptr;
      // The press was on a button inside the tab, such as its close button, and so does not mean
      // the chat.
      if (crossedButton) return Hit{HitKind::window, {}};
      tab = current;
    }
    if (rowStep) {
      inWebArea = true;
      if (crossedButton) return Hit{HitKind::window, {}};
      // Compact rows carry their title under another class than normal ones.
      auto l = label(current, containsText(classes, "compact-agent-row") ? "truncate" : "leading-snug", 3);
      rowLabel = l ? firstText(l, 3) : std::nullopt;
      sawRow = true;
    }
    // Tested on the row itself and on each ancestor after it, because the identifier can sit on an
    // enclosing element. An identifier that does not parse lets the climb go on.
    if (rowLabel) {
      if (auto id = text(current, "AXDOMIdentifier"))
        if (auto worktree = OrcaTabPopout::worktreeID(*id)) return chat(pid, *rowLabel, std::nullopt, worktree);
    }
    // Comes after the tab and row checks, so a tab or row that is itself a button is not taken for
    // a button inside one.
    if (!crossedButton) crossedButton = role == "AXButton" || role == "AXPopUpButton";
    current = element(current, "AXParent");
  }
  // The climb ended without a tab strip: the tab still names the chat, but the selected title is
  // unknown.
  if (tab) {
    auto title = tabLabel(tab);
    if (!title) return Hit{HitKind::unavailable, {}};
    return chat(pid, *title, std::nullopt, std::nullopt);
  }
  // A row without a title or worktree cannot be told apart from others, so it is not passed off as
  // a window hit.
  if (sawRow) return Hit{HitKind::unavailable, {}};
  return std::nullopt;
}

}  // namespace

OrcaTabPopout::Hit OrcaTabPopout::hit(Accessibility& accessibility, Point point, int32_t pid) {
  if (!accessibility.trusted()) return Hit{HitKind::unavailable, {}};
  auto app = accessibility.application(pid);
  if (!app) return Hit{HitKind::unavailable, {}};
  app->setTimeout(0.15);
  app->setAttribute("AXManualAccessibility", true);
  bool inWebArea = false;
  auto result = walk(app, point, pid, inWebArea);
  // No web content was seen, perhaps because it was requested just now. The second result replaces
  // the first, whatever it is.
  if (!inWebArea) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSecondLookSeconds));
    result = walk(app, point, pid, inWebArea);
  }
  return result.value_or(Hit{HitKind::window, {}});
}

// For example, "worktree-list-option-repo%3Alocal%7Cabc%3A%3Amain" decodes to
// "repo:local|abc::main" and gives "abc::main".
std::optional<std::string> OrcaTabPopout::worktreeID(const std::string& domIdentifier) {
  static constexpr std::string_view kPrefix = "worktree-list-option-";
  if (!domIdentifier.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(domIdentifier).substr(kPrefix.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Every "%" starts two hex digits, and the result is UTF-8.
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // An escape cut short at the end, such as "%4", rejects the whole identifier.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, since escapes can produce bytes such as FF that the encoded text did
  // not show.
  if (!validUtf8(decoded)) return std::nullopt;
  // The first bar splits the two parts; later ones stay in the result, as in "a::b|c".
  auto bar = decoded.find('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string before = decoded.substr(0, bar), after = decoded.substr(bar + 1);
  if (before != "local" && !before.ends_with(":local")) return std::nullopt;
  if (after.find("::") == std::string::npos) return std::nullopt;
  if (!safeText(after, kMaxIdentifierBytes)) return std::nullopt;
  return after;
}

std::optional<OrcaTabPopout::Destination> OrcaTabPopout::resolve(const DropExtensions& extensions) const {
  // Asked first, so without the helper the extension is not queried at all.
  auto executable = extensions.helper(kOrcaHelper);
  if (!executable) return std::nullopt;
  nlohmann::json input{{"pid", pid}, {"title", title}};
  // Unknown values are left out of the query rather than sent as null.
  if (selectedTitle) input["selectedTitle"] = *selectedTitle;
  if (worktree) input["worktree"] = *worktree;
  auto answer = extensions.resolve(kOrcaBundle, input);
  if (!answer) return std::nullopt;
  std::string error;
  auto value = readJson(*answer, &error);
  // Text that is not JSON throws, while valid JSON of the wrong shape below just yields no
  // destination.
  if (!value) throw std::runtime_error("The Orca extension's answer is not JSON: " + error);
  if (!value->is_object()) return std::nullopt;
  auto session = safeMember(*value, "session_id", kMaxIdentifierBytes);
  auto name = safeMember(*value, "title", kMaxTitleBytes);
  if (!session || !name) return std::nullopt;
  return Destination{*session, *name, executable->string()};
}

}  // namespace ombrel::popouts
