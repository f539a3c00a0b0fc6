#pragma once
// A browser tab under a drag point, read through the element tree: finding
// it (hit), asking the extension that enables tabs of that browser for the
// page's title, bringing the tab forward until its page shows and it can be
// closed (prepare), and checking later that it still is that tab and page
// before closing it. Works for any browser whose tabs carry the usual roles.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "service/windows/popouts/accessibility.hpp"
#include "service/windows/popouts/drop_extensions.hpp"

namespace ombrel::popouts {

struct BrowserTabSource;

struct BrowserTabPopout {
  std::string title;
  std::string bundle;
  int32_t pid = 0;
  ElementRef window;
  ElementRef tab;
  std::shared_ptr<Accessibility> accessibility;

  using Source = BrowserTabSource;

  // `bounds`: the on-screen window under the point.
  static std::optional<BrowserTabPopout> hit(const std::shared_ptr<Accessibility>& accessibility, Point point,
                                             int32_t pid, const Box& bounds, const std::string& bundle);
  // The title the extension confirms; none for any answer that is not
  // {"kind": "browser-tab", "title": non-empty text}. Throws when the
  // resolver cannot start or its answer is not JSON.
  std::optional<std::string> resolveTitle(const DropExtensions& extensions) const;
  // Blocks (in its caller's task) for at most about 2.1 s.
  std::optional<Source> prepare(std::stop_token stop = {}) const;
  bool matches(const std::string& url) const;
  ElementRef closeButton() const;
  static std::vector<std::string> actions(const ElementRef& element);

  // The page a window shows (exposed for tests).
  struct Document {
    std::string url;
    ElementRef webArea;
  };
  static std::optional<Document> document(const ElementRef& window);
  bool selected() const;

  static constexpr std::chrono::milliseconds kSettle{120};
  static constexpr std::chrono::milliseconds kPoll{50};
  static constexpr std::chrono::milliseconds kWait{2000};

 private:
  bool running() const;
  bool inWindow() const;
  bool alive() const;
};

struct BrowserTabSource {
  std::string url;  // normalised
  BrowserTabPopout tab;
};

// The record the session keeps between sharing the panel and the headset's
// confirmation.
template <typename Payload>
struct BrowserTabHandoff {
  std::string token;  // lower-case UUID text
  Payload source;
  std::chrono::steady_clock::time_point expiresAt;

  static constexpr std::chrono::seconds kLifetime{10};

  // Takes the handoff of the window when the token matches exactly and it has
  // not expired; a wrong or late token leaves it in place.
  template <typename Map>
  static std::optional<Payload> claim(Map& handoffs, uint32_t window, const std::string& token,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    auto h = handoffs.find(window);
    if (h == handoffs.end() || h->second.token != token || !(now < h->second.expiresAt)) return std::nullopt;
    Payload source = std::move(h->second.source);
    handoffs.erase(h);
    return source;
  }
};

}  // namespace ombrel::popouts
