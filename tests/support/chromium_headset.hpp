#pragma once
// The headset in the browser harness's Chromium for window sharing: answers
// the session's offers (unless told not to), carries candidates both ways,
// and reads each track's decoded frames, size and mean colour (headset_peer.js).
// Tests that use it link ombrel_service_windows and ombrel_test_support.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/text_file.hpp"

namespace ombrel::windows::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Plays the headset: answers offers in Chromium (unless told not to) and
// carries candidates both ways.
class ChromiumHeadset {
 public:
  ChromiumHeadset(ombrel::testing::BrowserHarness& browser, std::shared_ptr<WindowShareSession> session, SentMessages& sent)
      : ChromiumHeadset(browser, [session](const json& message) { session->handle(message); }, sent) {}
  // For a session in another process: `handle` hands it a message.
  ChromiumHeadset(ombrel::testing::BrowserHarness& browser, std::function<void(const json&)> handle, SentMessages& sent)
      : browser_(browser), handle_(std::move(handle)), sent_(sent) {
    browser_.evaluate(ombrel::testing::readTextFile(std::string(OMBREL_SOURCE_DIR) +
                                                    "/tests/support/headset_peer.js"),
                      "peer");
  }
  bool answering = true;
  json tracks;  // of the latest offer
  int64_t offers = 0;

  void pump() {
    auto all = sent_.all();
    for (; next_ < all.size(); ++next_) {
      const json& m = all[next_];
      std::string type = m.value("type", "");
      if (type == "window_offer") {
        offers += 1;
        tracks = m["tracks"];
        if (!answering) continue;
        auto sdp = browser_.evaluate("windowsPeer.answer(" + m["sdp"].dump() + ", " + m["peer"].dump() + ")", "peer");
        handle_({{"type", "window_answer"}, {"sdp", sdp}, {"peer", m["peer"]}});
      } else if (type == "window_candidate") {
        browser_.evaluate("windowsPeer.addCandidate(" + m["candidate"].dump() + ", " + m["mid"].dump() + ", " +
                              m["index"].dump() + ")",
                          "peer");
      }
    }
    while (auto event = browser_.waitEvent([](const json& e) { return e.value("event", "") == "window_candidate"; },
                                           1ms)) {
      json candidate = *event;
      candidate["type"] = "window_candidate";
      candidate.erase("event");
      handle_(candidate);
    }
  }
  // Pumps until `condition` holds.
  bool until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    return ombrel::testing::eventually(
        [&] {
          pump();
          return condition();
        },
        timeout);
  }
  json decoded() { return browser_.evaluate("windowsPeer.tracks()", "peer"); }
  // The decoded track of a window, by the latest offer's map.
  std::optional<json> trackOf(uint32_t id) {
    for (auto& [mid, window] : tracks.items())
      if (window.get<uint32_t>() == id) {
        auto all = decoded();
        if (all.contains(mid)) return all[mid];
      }
    return std::nullopt;
  }

 private:
  ombrel::testing::BrowserHarness& browser_;
  std::function<void(const json&)> handle_;
  SentMessages& sent_;
  size_t next_ = 0;
};

}  // namespace ombrel::windows::testing
