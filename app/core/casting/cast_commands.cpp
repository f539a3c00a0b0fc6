#include "app/core/casting/cast_commands.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "app/core/terminals/terminal_previews.hpp"
#include "app/core/ipc/events.hpp"
#include "app/core/casting/ghost_cast.hpp"
#include "app/core/casting/viewer_webrtc.hpp"
#include "common/json_reading.hpp"

namespace ombrel_desktop::macos {

namespace {

// Casting's view of the service connection.
class ServiceCast : public CastConnection {
 public:
  explicit ServiceCast(std::shared_ptr<settings::Client> client) : client_(std::move(client)) {}
  std::optional<std::string> cast(const nlohmann::json& request) override { return client_->cast(request); }
  nlohmann::json cast_peer() override { return client_->cast_peer(); }
  void set_ghost_shortcut(std::optional<nlohmann::json> registration) override {
    client_->set_ghost_shortcut(std::move(registration));
  }

 private:
  std::shared_ptr<settings::Client> client_;
};

}  // namespace

std::shared_ptr<CastConnection> cast_connection(const Helpers& helpers) {
  if (!helpers.service_client) return nullptr;
  return std::make_shared<ServiceCast>(helpers.service_client);
}

void route_casting(const Helpers& helpers) {
  if (!helpers.service_client) return;
  auto viewer = helpers.viewer;
  // Offers to pages without WebRTC are answered here.
  auto answerer = std::make_shared<CastAnswerer>(viewer, cast_connection(helpers));
  {
    std::lock_guard guard(viewer->mutex);
    viewer->app_picture_drawn = [weak = std::weak_ptr<CastAnswerer>(answerer)](const std::string& session, uint32_t frame) {
      auto answering = weak.lock();
      return answering && answering->drawn(session, frame);
    };
  }
  helpers.service_client->subscribe_cast([viewer, helpers, answerer](const nlohmann::json& event) {
    auto type = event.is_object() ? event.find("type") : event.end();
    if (type != event.end() && type->is_string() && *type == "ghost_shortcut") {
      ghost_shortcut_reported(helpers, event);
      return;
    }
    answerer->observe(event);
    for (const auto& emission : viewer->route(event)) emit_page_event(emission.window, "cast", emission.payload);
  });
  helpers.service_client->subscribe_video([viewer](std::span<const uint8_t> body) {
    viewer->deliver_video(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  });
}

std::optional<uint32_t> generation_header(const std::string& text) {
  for (char c : text)
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return std::nullopt;
  return ghost_recording::decimal_u32(text);
}

}  // namespace ombrel_desktop::macos

namespace ombrel_desktop::ipc::bodies {

namespace {

const char* kRecordingEnded = "This Ghost Cast recording has ended.";

// The piece's bytes: the raw body, or a JSON array of byte values.
std::variant<std::vector<uint8_t>, std::string> pieceBytes(const std::string& raw) {
  auto first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || raw[first] != '[') return std::vector<uint8_t>(raw.begin(), raw.end());
  auto parsed = ombrel::readJsonOrDiscarded(raw);
  if (parsed.is_discarded() || !parsed.is_array()) return std::string("invalid type: expected a sequence of bytes");
  std::vector<uint8_t> bytes;
  bytes.reserve(parsed.size());
  for (const auto& value : parsed) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() > 255)
      return "invalid value: " + value.dump() + ", expected u8";
    bytes.push_back(uint8_t(value.get<uint64_t>()));
  }
  return bytes;
}

}  // namespace

Answer cast_send(const Args& args, const macos::Helpers& h) {
  if (auto error = h.viewer->send(args.window, args.values.at("request"), macos::cast_connection(h).get()))
    return Answer::failure(*error);
  return Answer::success();
}

Answer cast_video(const Args& args, const macos::Helpers& h) {
  // Each body goes to the page as it came, as one binary channel message.
  auto channel = std::make_shared<macos::VideoChannel>([window = args.window, event = channelEvent(args.channel)](
                                                           std::string_view body) {
    std::string text(4 * ((body.size() + 2) / 3), '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                 reinterpret_cast<const unsigned char*>(body.data()), int(body.size()));
    text.resize(size_t(std::max(length, 0)));
    return emitEvent(window, event, Json{{"__bytes", std::move(text)}}) > 0;
  });
  h.viewer->set_video(args.window, std::move(channel));
  return Answer::success();
}

Answer cast_peer(const Args&, const macos::Helpers& h) {
  if (auto connection = macos::cast_connection(h)) return Answer::success(connection->cast_peer());
  return Answer::success(Json{{"type", "peer"}, {"on", false}});
}

Answer ghost_cast_outline(const Args& args, const macos::Helpers& h) {
  auto& viewer = *h.viewer;
  bool enabled = args.flag("enabled");
  std::lock_guard guard(viewer.mutex);
  viewer.show_outline = enabled;
  auto connection = macos::cast_connection(h);
  if (viewer.shortcut && viewer.session && connection) {
    if (auto error = connection->cast({{"enabled", enabled}, {"session", *viewer.session}, {"type", "ghost_outline"}}))
      return Answer::failure(*error);
  }
  return Answer::success();
}

namespace {

Answer outcome(const std::optional<std::string>& error) {
  return error ? Answer::failure(*error) : Answer::success();
}

}  // namespace

Answer ghost_cast_open(const Args& args, const macos::Helpers& h) {
  return outcome(macos::start_ghost_cast(h, args.window, args.str("shortcut"), args.flag("showOutline"),
                                         args.optStr("recordingAspect")));
}

Answer ghost_cast_close(const Args&, const macos::Helpers& h) { return outcome(macos::ghost_cast_close(h)); }

Answer viewer_open(const Args& args, const macos::Helpers& h) {
  return outcome(macos::viewer_open(h, args.window, args.flag("paused")));
}

Answer viewer_dock(const Args& args, const macos::Helpers& h) {
  return outcome(macos::viewer_dock(h, args.window, args.flag("paused")));
}

Answer ghost_recording_chunk(const Args& args, const macos::Helpers& h) {
  std::optional<uint32_t> generation;
  for (const auto& [name, value] : args.headers) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "x-ombrel-ghost-generation") generation = macos::generation_header(value);
  }
  std::shared_ptr<ghost_recording::Recording> recording;
  {
    auto& viewer = *h.viewer;
    std::lock_guard guard(viewer.mutex);
    if (args.window != "viewer" || !generation || *generation != viewer.generation || !viewer.recording)
      return Answer::failure(kRecordingEnded);
    recording = viewer.recording->recording;
  }
  auto bytes = pieceBytes(args.raw);
  if (auto* error = std::get_if<std::string>(&bytes)) return Answer::failure(*error);
  std::lock_guard guard(recording->mutex);
  std::string error = recording->append(std::get<std::vector<uint8_t>>(bytes));
  if (!error.empty()) return Answer::failure(error);
  return Answer::success();
}

Answer ghost_recording_finish(const Args& args, const macos::Helpers& h) {
  if (args.window != "viewer") return Answer::success();
  std::optional<macos::HeldRecording> taken;
  {
    auto& viewer = *h.viewer;
    std::lock_guard guard(viewer.mutex);
    if (args.u64("generation") != viewer.generation) return Answer::success();
    taken = std::move(viewer.recording);
    viewer.recording.reset();
  }
  if (!taken) return Answer::success();
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard guard(taken->recording->mutex);
    path = taken->recording->path();
  }
  auto error = args.optStr("error");
  Json result{{"path", path ? Json(path->string()) : Json(nullptr)}, {"error", error ? Json(*error) : Json(nullptr)}};
  macos::emit_page_event("main", "ghost-recording-result", result);
  if (taken->stopping) macos::destroy_viewer_window();
  return Answer::success();
}

Answer terminal_previews(const Args&, const macos::Helpers&) {
  auto result = terminal_previews::collect(terminal_previews::invocation());
  if (auto* error = std::get_if<std::string>(&result)) return Answer::failure(*error);
  Json list = Json::array();
  for (const auto& preview : std::get<std::vector<terminal_previews::Preview>>(result))
    list.push_back(terminal_previews::to_json(preview));
  return Answer::success(std::move(list));
}

Answer open_terminals_on_mac(const Args&, const macos::Helpers&) {
  std::string error = tmux_sync::open_on_computer(terminal_previews::invocation());
  if (!error.empty()) return Answer::failure(error);
  return Answer::success();
}

}  // namespace ombrel_desktop::ipc::bodies
