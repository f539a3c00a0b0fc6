#pragma once
// The most recent terminal notifications (bell, OSC 9, OSC 777), kept as
// resources of kind "notification".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "terminal/multiplexer/pane_scanners.hpp"
#include "terminal/multiplexer/resources.hpp"

namespace pelk_tmux::notifications {

class Inbox {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Adds one document, numbered by a counter that never goes back; the oldest
  // falls out beyond 100.
  void push(std::string_view scope, std::string_view terminalId, std::string_view paneId, std::string_view screenId,
            const Notification& notification);
  // Adds every document to the set under "notification", oldest first.
  void add_resources(model::Resources& set) const;

  const std::deque<nlohmann::json>& documents() const { return documents_; }
  std::uint64_t counter() const { return counter_; }

 private:
  std::deque<nlohmann::json> documents_;
  std::uint64_t counter_ = 0;
};

}  // namespace pelk_tmux::notifications
