// The live backend and its stream connections against a small terminal
// service on a private Unix socket.
#include <gtest/gtest.h>

#include "tests/support/fake_terminal_service.hpp"
#include "terminal/hub/live_terminal.hpp"

namespace {

using namespace pelk_bridge;
using fake::FakeTerminalService;
using fake::Json;
using namespace std::chrono_literals;

struct LiveFixture : ::testing::Test {
  fake::TempDir dir;
  std::filesystem::path socket = dir / "terminal.sock";
  FakeTerminalService service{socket};
};

TEST_F(LiveFixture, RequestsCarryIdsParamsAndKeys) {
  auto session = service.session();
  session["session"].erase("name");
  service.set_session(session);
  auto live = live::LiveTerminal::connect("main", socket);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live.value()->session_name(), "main");  // no name in the snapshot: kept

  auto& backend = *live.value();
  ASSERT_TRUE(backend.write("term_k7_1", "ls\n", "pelk-q-7"));
  backend::MouseInput mouse;
  mouse.action = backend::MouseAction::Move;
  ASSERT_TRUE(backend.mouse("term_k7_1", mouse, std::nullopt));
  ASSERT_TRUE(backend.focus_tab({"ws", "screen", "pane"}, "tab_1", "k"));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["id"], "r1");
  EXPECT_EQ(requests[1]["id"], "r2");
  EXPECT_EQ(requests[1]["params"], (Json{{"machine", "current"}, {"session", "current"}, {"terminal", "term_k7_1"}, {"text", "ls\n"}}));
  EXPECT_EQ(requests[1]["idempotency_key"], "pelk-q-7");
  EXPECT_EQ(requests[2]["params"], (Json{{"column", 0}, {"kind", "move"}, {"machine", "current"}, {"modifiers", Json::array()},
                                         {"row", 0}, {"session", "current"}, {"terminal", "term_k7_1"}}));
  EXPECT_FALSE(requests[2].contains("idempotency_key"));
  EXPECT_EQ(requests[3]["params"]["tab"], "tab_1");
  EXPECT_EQ(requests[3]["params"]["workspace"], "ws");
}

TEST_F(LiveFixture, RefusalsAndReconnection) {
  auto live = live::LiveTerminal::connect("x", socket);
  ASSERT_TRUE(live);
  EXPECT_EQ(live.value()->session_name(), "main");
  auto& backend = *live.value();

  service.on("terminal.input.write", [](auto& conn, const Json& r) {
    conn->send(fake::refusal(r["id"], "selector.not_found", "no terminal term_x"));
  });
  service.on("pane.focus", [](auto& conn, const Json& r) {
    conn->send(fake::refusal(r["id"], "selector.not_found", "no pane p"));
  });
  service.on("tab.focus", [](auto& conn, const Json& r) {
    conn->send(Json{{"type", "response"}, {"id", r["id"]}, {"ok", false}});
  });
  auto written = backend.write("term_x", "a", "k1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "unknown terminal term_x");
  EXPECT_EQ(written.error().debug(), "UnknownTerminal(\"term_x\")");
  auto focused = backend.focus_pane({"w", "s", "p"}, "k2");
  ASSERT_FALSE(focused);
  EXPECT_EQ(focused.error().message(), "pane.focus: no pane p (selector.not_found)");
  EXPECT_EQ(backend.focus_tab({"w", "s", "p"}, "t", "k3").error().message(), "tab.focus: rejected ()");

  // A late reply to an earlier id is skipped; a closed connection fails the
  // request and the next one reconnects with "r1".
  service.on("terminal.input.keys", [](auto& conn, const Json&) {
    conn->send(fake::response("r999", Json::object()));
    conn->shutdown();
  });
  auto keys = backend.keys("term_k7_1", {"ctrl+c"}, "k4");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "connection closed");
  ASSERT_TRUE(backend.focus_direction({"w", "s", "p"}, backend::PaneDirection::Up, "k5"));
  auto last = service.requests().back();
  EXPECT_EQ(last["id"], "r1");
}

TEST_F(LiveFixture, ConnectFailsWithoutAService) {
  service.stop();
  auto live = live::LiveTerminal::connect("main", socket);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message().rfind("connect " + socket.string() + ": ", 0), 0u) << live.error().message();
}

TEST_F(LiveFixture, StreamsPollControlAndCancel) {
  live::LiveTerminal backend("main", socket);
  auto attached = backend.attach("term_k7_1");
  ASSERT_TRUE(attached) << attached.error().message();
  auto& attachment = *attached.value();

  auto opening = service.requests_of("terminal.attach").at(0);
  EXPECT_EQ(opening["id"], "1");
  const std::string stream = opening["params"]["stream_id"];
  EXPECT_EQ(stream.size(), 39u);
  EXPECT_EQ(stream.rfind("stream_", 0), 0u);
  EXPECT_EQ(opening["params"]["machine"], "current");

  auto first = attachment.poll(1s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first.value().kind, backend::StreamPoll<model::RenderItem>::Kind::Item);
  EXPECT_TRUE(std::holds_alternative<model::RenderItem::Snapshot>(first.value().item->value));

  // A patch arriving while the resize waits is returned by the next poll.
  service.on("terminal.viewer.resize", [&](auto& conn, const Json& r) {
    service.patch("term_k7_1", {{"cursor", FakeTerminalService::cursor(1, 1)}, {"rows", Json::array({fake::render_row(2, "held")})}});
    conn->send(fake::response(r["id"], {{"accepted", true}}));
  });
  ASSERT_TRUE(attachment.resize(100, 30));
  auto resize = service.requests_of("terminal.viewer.resize").at(0);
  EXPECT_EQ(resize["id"], "2");
  EXPECT_EQ(resize["params"], (Json{{"attachment_lease", "lease_term_k7_1"}, {"cols", 100}, {"machine", "current"},
                                    {"rows", 30}, {"session", "current"}, {"terminal", "term_k7_1"}}));
  auto held = attachment.poll(1s);
  ASSERT_TRUE(held);
  ASSERT_EQ(held.value().kind, backend::StreamPoll<model::RenderItem>::Kind::Item);
  auto& p = std::get<model::RenderItem::Patch>(held.value().item->value);
  EXPECT_EQ(p.rows.at(0).runs.at(0).text, "held");

  // Nothing there: idle, even with a zero time-out.
  EXPECT_EQ(attachment.poll(0ms).value().kind, backend::StreamPoll<model::RenderItem>::Kind::Idle);

  // A line split across a pause longer than the poll is returned whole.
  auto conn = service.attached("term_k7_1").at(0).connection;
  const std::string line = fake::stream_item(stream, {{"kind", "patch"}, {"terminal_id", "term_k7_1"},
                                                          {"render", {{"cursor", FakeTerminalService::cursor(0, 0)}}}}).dump() + "\n";
  conn->send_raw(line.substr(0, 20));
  EXPECT_EQ(attachment.poll(30ms).value().kind, backend::StreamPoll<model::RenderItem>::Kind::Idle);
  conn->send_raw(line.substr(20));
  EXPECT_EQ(attachment.poll(1s).value().kind, backend::StreamPoll<model::RenderItem>::Kind::Item);

  // The service's end, then "ended" without reading.
  service.end_attach("term_k7_1", "terminal_closed");
  auto ended = attachment.poll(1s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.value().kind, backend::StreamPoll<model::RenderItem>::Kind::Ended);
  EXPECT_EQ(ended.value().reason, "terminal_closed");
  EXPECT_EQ(attachment.poll(1s).value().reason, "ended");

  // Cancel ends a stream at once.
  auto events = backend.events();
  ASSERT_TRUE(events);
  EXPECT_EQ(events.value()->poll(1s).value().kind, backend::StreamPoll<model::SessionItem>::Kind::Item);
  events.value()->cancel();
  const auto before = std::chrono::steady_clock::now();
  auto after = events.value()->poll(5s);
  EXPECT_EQ(after.value().kind, backend::StreamPoll<model::SessionItem>::Kind::Ended);
  EXPECT_EQ(after.value().reason, "ended");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "well before the poll's 5 s";
}

TEST_F(LiveFixture, AttachRefusals) {
  live::LiveTerminal backend("main", socket);
  auto unknown = backend.attach("term_nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown terminal term_nobody");

  service.on("session.events", [](auto& conn, const Json& r) { conn->send(Json{{"type", "response"}, {"id", r["id"]}, {"ok", false}}); });
  auto refused = backend.events();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session.events: rejected");

  service.on("session.events", [](auto& conn, const Json&) { conn->send_raw("{not json\n"); });
  auto bad = backend.events();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("bad line: ", 0), 0u);
}

TEST(LiveKeys, UniqueKeys) {
  auto a = live::unique_key(), b = live::unique_key();
  EXPECT_EQ(a.size(), 37u);
  EXPECT_EQ(a.rfind("pelk-", 0), 0u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
