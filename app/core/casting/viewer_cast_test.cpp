// The casting viewer's state: which window's requests reach the service,
// sessions replaced and ended, link video gated by the watch, event routing.
#include <gtest/gtest.h>

#include "app/core/casting/viewer_cast.hpp"

namespace ombrel_desktop::macos {
namespace {

using nlohmann::json;

// Keeps what would have been written as castRequest frames.
struct RecordingConnection : CastConnection {
  std::vector<json> sent;
  std::optional<std::string> failure;
  std::optional<std::string> cast(const json& request) override {
    if (failure) return failure;
    sent.push_back(request);
    return std::nullopt;
  }
  json cast_peer() override { return {{"on", false}, {"type", "peer"}}; }
  void set_ghost_shortcut(std::optional<json>) override {}
};

const std::string kA = "0123456789abcdef0123456789abcdef", kB = "fedcba9876543210fedcba9876543210";

TEST(ViewerCast, WatchesFromTheHostingWindowOnlyAndDropsMessagesOfEndedWatches) {
  ViewerCast viewer;
  RecordingConnection service;
  EXPECT_EQ(viewer.send("main", {{"type", "watch"}, {"session", kA}}, nullptr),
            "The headset's view isn't available in this mode.");
  EXPECT_EQ(viewer.send("main", {{"type", "watch"}}, &service), "A casting session is required.");
  EXPECT_EQ(viewer.send("main", json::array(), &service), "A casting session is required.");
  EXPECT_EQ(viewer.send("main", {{"type", "watch"}, {"session", 5}}, &service), "A casting session is required.");

  // A watch gets the Ghost Cast flag (false here, whatever the page said).
  EXPECT_FALSE(viewer.send("main", {{"type", "watch"}, {"session", kA}, {"ask", true}, {"ghost", true}}, &service));
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0], (json{{"ask", true}, {"ghost", false}, {"session", kA}, {"type", "watch"}}));
  EXPECT_EQ(viewer.session, kA);

  // The second watch replaces the first; the first one's answer is dropped.
  EXPECT_FALSE(viewer.send("main", {{"type", "watch"}, {"session", kB}}, &service));
  EXPECT_FALSE(viewer.send("main", {{"type", "answer"}, {"session", kA}, {"sdp", "v=0"}}, &service));
  EXPECT_EQ(service.sent.size(), 2u);
  EXPECT_FALSE(viewer.send("main", {{"type", "ack"}, {"session", kB}, {"frame", 3}}, &service));
  EXPECT_EQ(service.sent.size(), 3u);

  // Another window's requests change nothing.
  EXPECT_FALSE(viewer.send("viewer", {{"type", "stop"}, {"session", kB}}, &service));
  EXPECT_EQ(service.sent.size(), 3u);
  EXPECT_EQ(viewer.session, kB);

  // A stop that could not be written keeps the session; one that was written ends it.
  service.failure = "The Ombrel service isn't connected.";
  EXPECT_EQ(viewer.send("main", {{"type", "stop"}, {"session", kB}}, &service), "The Ombrel service isn't connected.");
  EXPECT_EQ(viewer.session, kB);
  service.failure.reset();
  EXPECT_FALSE(viewer.send("main", {{"type", "stop"}, {"session", kB}}, &service));
  EXPECT_FALSE(viewer.session);
}


// A page without WebRTC acknowledges the app's own pictures to the app; its
// acknowledgements of link video still reach the headset.
TEST(ViewerCast, AcknowledgementsOfTheAppsOwnPicturesStayInTheApp) {
  ViewerCast viewer;
  RecordingConnection service;
  std::vector<std::pair<std::string, uint32_t>> taken;
  bool appPictures = true;
  viewer.app_picture_drawn = [&](const std::string& session, uint32_t frame) {
    if (appPictures) taken.emplace_back(session, frame);
    return appPictures;
  };
  ASSERT_FALSE(viewer.send("main", {{"type", "watch"}, {"session", kA}, {"answer", "app"}}, &service));
  EXPECT_EQ(service.sent.at(0), (json{{"ghost", false}, {"session", kA}, {"type", "watch"}})) << "the note stays in the app";
  EXPECT_FALSE(viewer.send("main", {{"type", "ack"}, {"session", kA}, {"frame", 7}}, &service));
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, uint32_t>>{{kA, 7}}));
  EXPECT_EQ(service.sent.size(), 1u);
  // The headset switched to the link: its frames' acknowledgements are its own.
  appPictures = false;
  EXPECT_FALSE(viewer.send("main", {{"type", "ack"}, {"session", kA}, {"frame", 8}}, &service));
  ASSERT_EQ(service.sent.size(), 2u);
  EXPECT_EQ(service.sent[1]["frame"], 8);
  // A page with WebRTC of its own: every acknowledgement is the headset's.
  appPictures = true;
  ASSERT_FALSE(viewer.send("main", {{"type", "watch"}, {"session", kB}}, &service));
  EXPECT_FALSE(viewer.send("main", {{"type", "ack"}, {"session", kB}, {"frame", 1}}, &service));
  EXPECT_EQ(service.sent.size(), 4u);
  EXPECT_EQ(taken.size(), 1u);
}

TEST(ViewerCast, AGhostCastWatchCarriesTheOutlineAndMovingTheViewerStopsTheWatch) {
  ViewerCast viewer;
  RecordingConnection service;
  ASSERT_FALSE(viewer.send("main", {{"type", "watch"}, {"session", kA}}, &service));
  {
    std::lock_guard guard(viewer.mutex);
    viewer.change_window(true, &service);
    viewer.shortcut = HeldShortcut{{ghost_cast::kShift, "Escape"}, "Shift+Escape", 1};
    viewer.show_outline = false;
  }
  EXPECT_EQ(service.sent.back(), (json{{"session", kA}, {"type", "stop"}}));
  EXPECT_FALSE(viewer.session);
  ASSERT_FALSE(viewer.send("viewer", {{"type", "watch"}, {"session", kB}}, &service));
  EXPECT_EQ(service.sent.back(), (json{{"ghost", true}, {"outline", false}, {"session", kB}, {"type", "watch"}}));
}

std::string videoBody(const std::string& session, size_t payload) {
  std::string body(1, '\x01');
  for (size_t i = 0; i < 32; i += 2) body += char(std::stoi(session.substr(i, 2), nullptr, 16));
  body += std::string(8, '\0');
  body += std::string(payload, 'x');
  return body;
}

TEST(ViewerCast, LinkVideoReachesTheHostingPageOnlyDuringItsWatch) {
  ViewerCast viewer;
  RecordingConnection service;
  std::vector<std::string> delivered;
  auto channel = std::make_shared<VideoChannel>([&](std::string_view body) {
    delivered.emplace_back(body);
    return true;
  });
  viewer.set_video("viewer", channel);  // not the hosting window: dropped
  viewer.deliver_video(videoBody(kA, 10));
  viewer.set_video("main", channel);
  viewer.deliver_video(videoBody(kA, 10));  // no watch yet
  EXPECT_TRUE(delivered.empty());

  ASSERT_FALSE(viewer.send("main", {{"type", "watch"}, {"session", kA}}, &service));
  viewer.deliver_video(videoBody(kA, 10));
  viewer.deliver_video(videoBody(kA, 0));       // header only
  viewer.deliver_video(videoBody(kB, 10));      // another watch
  viewer.deliver_video(std::string(5, '\x01'));  // a stub
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], videoBody(kA, 10));
  EXPECT_EQ(video_session(delivered[0]), kA);
  EXPECT_FALSE(video_session("short"));
}

TEST(ViewerCast, EventsGoToTheHostingWindowAndPeersAlsoToMain) {
  ViewerCast viewer;
  json peer = {{"type", "peer"}, {"on", true}, {"name", "Quest 3"}}, offer = {{"type", "offer"}, {"session", kA}};
  auto targets = [&](const json& event) {
    std::vector<std::string> out;
    for (const auto& e : viewer.route(event)) {
      EXPECT_EQ(e.payload, event);
      out.push_back(e.window);
    }
    return out;
  };
  EXPECT_EQ(targets(peer), std::vector<std::string>{"main"});
  viewer.viewer_window = true;
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"viewer", "main"}));
  EXPECT_EQ(targets(offer), std::vector<std::string>{"viewer"});
  EXPECT_TRUE(targets({{"type", "ghost_shortcut"}, {"id", 1}}).empty());
  EXPECT_EQ(targets(json::array()), std::vector<std::string>{"viewer"});
}

}  // namespace
}  // namespace ombrel_desktop::macos
