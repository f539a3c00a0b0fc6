#include "app/core/casting/viewer_cast.hpp"

namespace ombrel_desktop::macos {

void ViewerCast::change_window(bool viewer, CastConnection* connection) {
  std::optional<std::string> ended = std::move(session);
  session.reset();
  if (ended && connection) (void)connection->cast({{"session", *ended}, {"type", "stop"}});
  video.reset();
  viewer_window = viewer;
}

std::optional<std::string> ViewerCast::send(const std::string& window, nlohmann::json request, CastConnection* connection) {
  if (!connection) return "The headset's view isn't available in this mode.";
  std::lock_guard guard(mutex);
  if (window != hosting_window()) return std::nullopt;
  std::string type;
  std::optional<std::string> requested;
  if (request.is_object()) {
    if (auto t = request.find("type"); t != request.end() && t->is_string()) type = t->get<std::string>();
    if (auto s = request.find("session"); s != request.end() && s->is_string()) requested = s->get<std::string>();
  }
  if (!requested) return "A casting session is required.";
  if (type == "watch") {
    // A page without WebRTC asks the app to answer the offer; the headset
    // never hears of it.
    bool appAnswers = false;
    if (auto a = request.find("answer"); a != request.end()) {
      appAnswers = *a == "app";
      request.erase(a);
    }
    request["ghost"] = shortcut.has_value();
    if (shortcut) request["outline"] = show_outline;
    if (auto error = connection->cast(request)) return error;
    session = requested;
    app_answers = appAnswers;
    return std::nullopt;
  }
  // A message of an ended watch is dropped without a word.
  if (!session || *session != *requested) return std::nullopt;
  if (type == "ack" && app_answers && app_picture_drawn) {
    auto frame = request.find("frame");
    if (frame != request.end() && frame->is_number_integer() && frame->get<int64_t>() >= 0 &&
        frame->get<int64_t>() <= int64_t(UINT32_MAX) && app_picture_drawn(*requested, uint32_t(frame->get<int64_t>())))
      return std::nullopt;
  }
  if (auto error = connection->cast(request)) return error;
  if (type == "stop") session.reset();
  return std::nullopt;
}

void ViewerCast::set_video(const std::string& window, std::shared_ptr<VideoChannel> channel) {
  std::lock_guard guard(mutex);
  if (window == hosting_window()) video = std::move(channel);
}

std::optional<std::string> video_session(std::string_view body) {
  if (body.size() < 17) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (size_t i = 1; i < 17; ++i) {
    auto byte = static_cast<unsigned char>(body[i]);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

void ViewerCast::deliver_video(std::string_view body) {
  std::shared_ptr<VideoChannel> channel;
  {
    std::lock_guard guard(mutex);
    if (!session || !video) return;
    // Bodies with no access unit after the header, or of another watch, never reach the page.
    if (body.size() <= kVideoHeader || video_session(body) != session) return;
    channel = video;
  }
  (void)(*channel)(body);
}

std::vector<Emission> ViewerCast::route(const nlohmann::json& event) {
  std::string type;
  if (auto t = event.find("type"); event.is_object() && t != event.end() && t->is_string()) type = t->get<std::string>();
  if (type == "ghost_shortcut") return {};
  bool inViewer;
  {
    std::lock_guard guard(mutex);
    inViewer = viewer_window;
  }
  std::vector<Emission> out{{inViewer ? "viewer" : "main", event}};
  if (inViewer && type == "peer") out.push_back({"main", event});
  return out;
}

}  // namespace ombrel_desktop::macos
