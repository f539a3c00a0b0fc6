#include "terminal/service/notification_inbox.hpp"

#include <chrono>

namespace pelk_tmux::notifications {

void Inbox::push(std::string_view scope, std::string_view terminalId, std::string_view paneId,
                 std::string_view screenId, const Notification& notification) {
  ++counter_;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::uint64_t createdAt = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  documents_.push_back(nlohmann::json{
      {"id", "notification_" + std::string(scope) + "_" + std::to_string(counter_)},
      {"terminal_id", terminalId},
      {"pane_id", paneId},
      {"screen_id", screenId},
      {"title", notification.title},
      {"body", notification.body},
      {"created_at", createdAt},
  });
  while (documents_.size() > kCapacity) documents_.pop_front();
}

void Inbox::add_resources(model::Resources& set) const {
  for (const auto& doc : documents_) {
    auto id = doc.find("id");
    set.add("notification", id != doc.end() && id->is_string() ? id->get<std::string>() : std::string(), doc);
  }
}

}  // namespace pelk_tmux::notifications
