// The hub end to end: a real Asio runtime, the live backend on a private Unix
// socket served by a small terminal service, in-process headsets decoding
// their frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/fake_terminal_service.hpp"
#include "terminal/hub/hub.hpp"
#include "terminal/hub/hub_test_support.hpp"
#include "terminal/hub/live_terminal.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace pelk_bridge;
using namespace std::chrono_literals;
using fake::FakeTerminalService;
using fake::Headset;
using fake::Json;
namespace gen = pelk_proto::generated;
namespace asio = boost::asio;

struct HubFixture : ::testing::Test {
  fake::TempDir dir;
  std::filesystem::path socket = dir / "terminal.sock";
  std::unique_ptr<FakeTerminalService> service = std::make_unique<FakeTerminalService>(socket);
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  std::optional<hub::Hub> hub;
  std::shared_ptr<live::LiveTerminal> backend;

  void start(hub::HubConfig config = {16ms, 250ms, 1s, 100ms}) {
    auto connected = live::LiveTerminal::connect("main", socket);
    ASSERT_TRUE(connected) << connected.error().message();
    backend = connected.value();
    work.emplace(io->get_executor());
    runner = std::thread([this] { io->run(); });
    auto started = hub::Hub::start(io->get_executor(), backend, config);
    ASSERT_TRUE(started) << started.error();
    hub.emplace(started.value());
  }
  // Shuts the hub's runtime down, as the sync host's run end does.
  void shut_down() {
    if (!runner.joinable()) return;
    work.reset();
    io->stop();
    runner.join();
    io.reset();
  }
  void TearDown() override {
    shut_down();
    hub::set_diagnostic_sink(nullptr);
  }

  hub::HubStatus status() {
    std::promise<hub::HubStatus> promise;
    asio::co_spawn(io->get_executor(), hub->status(), [&](std::exception_ptr, hub::HubStatus s) { promise.set_value(s); });
    return promise.get_future().get();
  }

  // Joins a headset and waits for the first topology.
  std::pair<std::unique_ptr<Headset>, gen::Topology> join(const std::string& name, std::size_t capacity = 8192) {
    auto headset = std::make_unique<Headset>(hub->join(name, capacity));
    auto topology = headset->wait_kind(gen::Frame::kTopology);
    EXPECT_TRUE(topology);
    return {std::move(headset), topology ? topology->topology() : gen::Topology{}};
  }
};

bool attach_state_is(const gen::Frame& f, int status) { return f.has_attach_state() && f.attach_state().status() == status; }

TEST_F(HubFixture, AttachTypeChecksumsAndSecondViewer) {
  start();
  auto [one, topology] = join("Quest One");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_1");
  ASSERT_NE(term, 0u);
  EXPECT_EQ(one->joined.client, 1u);

  one->attach(term);
  auto attaching = one->wait_kind(gen::Frame::kAttachState);
  ASSERT_TRUE(attaching);
  EXPECT_EQ(attaching->attach_state().status(), 0);
  EXPECT_EQ(attaching->attach_state().terminal(), term);
  const std::size_t before = one->frames.size();
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }));
  // Rows (generation 1, sequence 1, full) and the cursor come before "attached".
  std::vector<gen::Frame::PayloadCase> kinds;
  for (std::size_t i = before; i < one->frames.size(); ++i)
    if (one->frames[i].frame.payload_case() != gen::Frame::kStats) kinds.push_back(one->frames[i].frame.payload_case());
  ASSERT_EQ(kinds, (std::vector<gen::Frame::PayloadCase>{gen::Frame::kRows, gen::Frame::kCursor, gen::Frame::kAttachState}));
  const auto& rows = one->frames[before].frame.payload_case() == gen::Frame::kRows ? one->frames[before] : one->frames[before + 1];
  EXPECT_EQ(rows.frame.rows().generation(), 1u);
  EXPECT_EQ(rows.frame.rows().sequence(), 1u);
  EXPECT_TRUE(rows.frame.rows().full_reset());
  EXPECT_EQ(rows.header.terminal, term);
  EXPECT_EQ(rows.header.sequence, 1u);
  EXPECT_EQ(one->row_text(term, 0), "$ term_k7_1");

  // Typed text reaches the terminal service with a hub-made key and comes
  // back as a patch.
  gen::Frame input;
  input.mutable_input()->set_terminal(term);
  input.mutable_input()->set_text("echo hi\n");
  one->send(input);
  auto patch = one->wait([](auto& f) { return f.has_rows() && !f.rows().full_reset(); });
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->rows().sequence(), 2u);
  EXPECT_EQ(one->row_text(term, 1), "echo hi");
  auto writes = service->requests_of("terminal.input.write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["params"]["text"], "echo hi\n");
  EXPECT_TRUE(std::regex_match(writes[0]["idempotency_key"].get<std::string>(),
                               std::regex("pelk-QuestOne-hub" + std::to_string(::getpid()) + "r[0-9a-f]{12}-1")))
      << writes[0]["idempotency_key"];

  // Checksums match the screen the headset rebuilt.
  ASSERT_TRUE(one->wait_kind(gen::Frame::kChecksum));
  ASSERT_TRUE(one->wait_kind(gen::Frame::kChecksum));
  EXPECT_GE(one->checksums_matched, 2);
  EXPECT_EQ(one->checksums_failed, 0);

  // A second headset gets the topology at once, and on attach the full copy
  // and "attached" without a new attachment.
  auto [two, topology2] = join("Quest Two");
  EXPECT_EQ(two->joined.client, 2u);
  two->attach(term);
  ASSERT_TRUE(two->wait([](auto& f) { return f.has_attach_state(); }));
  EXPECT_EQ(two->frames.back().frame.attach_state().status(), 1);
  EXPECT_EQ(two->row_text(term, 1), "echo hi");
  EXPECT_EQ(service->requests_of("terminal.attach").size(), 1u);

  // Both receive the same bytes for the next change.
  one->drain();
  two->drain();
  input.mutable_input()->set_text("second");
  input.mutable_input()->set_idempotency(7);
  one->send(input);
  auto a = one->wait([](auto& f) { return f.has_rows(); });
  auto b = two->wait([](auto& f) { return f.has_rows(); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*one->bytes.back(), *two->bytes.back());
  EXPECT_EQ(one->bytes.back().get(), two->bytes.back().get());  // encoded once
  EXPECT_EQ(service->requests_of("terminal.input.write").back()["idempotency_key"], "pelk-QuestOne-7");

  auto summary = status();
  EXPECT_EQ(summary.session_name, "main");
  EXPECT_EQ(summary.headsets.size(), 2u);
  EXPECT_EQ(summary.attached, 1u);
  EXPECT_EQ(summary.screens, 2u);

  // Leaving removes the headset; the last viewer's leave releases the terminal.
  two.reset();
  one.reset();
  ASSERT_TRUE(service->wait_requests("terminal.viewer.release", 1));
  summary = status();
  EXPECT_TRUE(summary.headsets.empty());
  EXPECT_EQ(summary.attached, 0u);
}

// A terminal that sent nothing for a full flush interval has its next change
// sent at once; a change within the interval after that flush waits for the
// interval's end.
TEST_F(HubFixture, FlushGoesAtOnceAfterAQuietIntervalAndCoalescesWithinIt) {
  constexpr auto interval = 3s;
  start(hub::HubConfig{interval, 600s, 600s, 100ms});
  auto [one, topology] = join("Quest One");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_1");
  one->attach(term);
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }));

  using Clock = std::chrono::steady_clock;
  auto type = [&](const std::string& text) {
    gen::Frame input;
    input.mutable_input()->set_terminal(term);
    input.mutable_input()->set_text(text);
    const auto sent = Clock::now();
    one->send(input);
    auto shown = one->wait([&](auto& f) { return f.has_rows() && one->row_text(term, 1) == text; }, ombrel::testing::kPatience);
    EXPECT_TRUE(shown) << text;
    return std::pair{sent, Clock::now()};
  };
  // Quiet for longer than an interval since the attach's flush.
  for (const auto quiet = Clock::now() + interval + 500ms; Clock::now() < quiet;) one->wait_kind(gen::Frame::kRows, 100ms);

  const auto [first_sent, first_shown] = type("first");
  EXPECT_LT(first_shown - first_sent, interval / 3) << "the change after a quiet interval waited for a flush tick";
  const auto [second_sent, second_shown] = type("second");
  EXPECT_GE(second_shown - first_sent, interval) << "two flushes of one terminal within one interval";
}

TEST_F(HubFixture, ClosedTerminalsAndReattach) {
  start();
  auto [one, topology] = join("q");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_2");
  one->attach(term);
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }));

  // The attachment ends while the terminal lives: reattaching, then attached
  // again with a new full screen.
  service->end_attach("term_k7_2", "canceled");
  auto reattaching = one->wait([](auto& f) { return attach_state_is(f, 2); });
  ASSERT_TRUE(reattaching);
  EXPECT_EQ(reattaching->attach_state().message(), "canceled");
  auto full = one->wait([](auto& f) { return f.has_rows(); });
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->rows().full_reset());
  EXPECT_EQ(full->rows().generation(), 2u);
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }));
  EXPECT_EQ(service->requests_of("terminal.attach").size(), 2u);

  // The terminal leaves the session: new topology, then closed.
  service->publish({{"kind", "delta"}, {"changes", Json::array({{{"kind", "delete"}, {"resource", "terminal"}, {"id", "term_k7_2"}}})}});
  const std::size_t before = one->frames.size();
  auto closed = one->wait([](auto& f) { return attach_state_is(f, 3); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->attach_state().message(), "terminal closed");
  bool topology_first = false;
  for (std::size_t i = before; i < one->frames.size(); ++i)
    if (one->frames[i].frame.has_topology()) topology_first = true;
  EXPECT_TRUE(topology_first);
  EXPECT_EQ(status().attached, 0u);

  // Unknown wire ids and pings.
  one->attach(0);
  auto unknown = one->wait([](auto& f) { return f.has_attach_state(); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->attach_state().status(), 4);
  EXPECT_EQ(unknown->attach_state().message(), "unknown terminal");
  gen::Frame ping;
  ping.mutable_ping()->set_nonce(5);
  ping.mutable_ping()->set_sent_ns(123);
  one->send(ping);
  auto pong = one->wait_kind(gen::Frame::kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->pong().nonce(), 5u);
  EXPECT_EQ(pong->pong().sent_ns(), 123u);
  EXPECT_EQ(one->frames.back().header.terminal, 0u);
}

TEST_F(HubFixture, HeadsetThatNeverDrainsIsDropped) {
  std::vector<std::string> warnings;
  std::mutex lock;
  hub::set_diagnostic_sink([&](hub::Level, std::string_view message, const hub::Fields&) {
    std::lock_guard guard(lock);
    warnings.emplace_back(message);
  });
  start();
  auto [good, topology] = join("good");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_1");
  auto slow = std::make_unique<Headset>(hub->join("slow", 3));
  slow->attach(term);
  good->attach(term);
  ASSERT_TRUE(good->wait([](auto& f) { return attach_state_is(f, 1); }));

  // The slow headset's queue fills (topology, attach states, rows, stats):
  // it is dropped, and its queue ends after the frames in it.
  ombrel::testing::eventually([&] { return status().headsets.size() == 1; });
  EXPECT_EQ(status().headsets, std::vector<std::string>{"good"});
  int left = 0;
  while (slow->joined.queue->try_pop()) ++left;
  EXPECT_EQ(left, 3);
  EXPECT_TRUE(slow->joined.queue->ended());
  {
    std::lock_guard guard(lock);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "headset is not keeping up; dropping it"), warnings.end());
  }
  // The other headset goes on.
  gen::Frame input;
  input.mutable_input()->set_terminal(term);
  input.mutable_input()->set_text("still");
  good->send(input);
  ASSERT_TRUE(good->wait([&](auto&) { return good->row_text(term, 1) == "still"; }));
}

TEST_F(HubFixture, FloodedInputWaitsForRoomAndIsNeverLost) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  service->on("terminal.input.write", [release](auto& conn, const Json& r) {
    while (!*release) std::this_thread::sleep_for(5ms);
    conn->send(fake::response(r["id"], Json::object()));
  });
  start();
  auto [flood, topology] = join("flood");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_1");
  auto rooms = std::make_shared<std::atomic<int>>(0);
  const auto& backlog = flood->joined.sender.backlog();
  backlog->on_room([rooms] { ++*rooms; });
  const std::size_t total = hub::kInputJobsPerHeadset + 10;
  for (std::size_t i = 0; i < total; ++i) {
    gen::Frame input;
    input.mutable_input()->set_terminal(term);
    input.mutable_input()->set_text(std::to_string(i));
    flood->send(input);
  }
  // Over the bound the sender is told to wait; the headset stays joined.
  EXPECT_FALSE(backlog->has_room());
  std::this_thread::sleep_for(200ms);
  flood->drain();
  EXPECT_FALSE(flood->joined.queue->ended());
  *release = true;
  // Every frame reaches the terminal service, in order, and room comes back.
  ASSERT_TRUE(service->wait_requests("terminal.input.write", total, 20000ms));
  const auto writes = service->requests_of("terminal.input.write");
  ASSERT_EQ(writes.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(writes[i]["params"]["text"], std::to_string(i)) << i;
  EXPECT_TRUE(ombrel::testing::eventually([&] { return backlog->pending() == 0; })) << backlog->pending();
  EXPECT_TRUE(backlog->has_room());
  EXPECT_GT(rooms->load(), 0);
}

TEST_F(HubFixture, EventsReopenAfterTheServiceRestarts) {
  start();
  auto [one, topology] = join("q");
  ASSERT_TRUE(service->wait_requests("session.events", 1));
  service.reset();  // the terminal service goes away
  const auto gone = std::chrono::steady_clock::now();
  service = std::make_unique<FakeTerminalService>(socket);
  auto session = service->session();
  session["workspaces"][0]["name"] = "renamed";
  service->set_session(session);
  ASSERT_TRUE(service->wait_requests("session.events", 1, ombrel::testing::kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 900ms);
  // The new snapshot differs: a new topology.
  auto fresh = one->wait([](auto& f) { return f.has_topology() && f.topology().workspaces_size() > 0 &&
                                              f.topology().workspaces(0).title() == "renamed"; });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->topology().revision(), 2u);
}

TEST_F(HubFixture, InputTranslation) {
  start();
  auto [one, topology] = join("Quest 3 (Living-Room)");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_1");
  auto send_input = [&](auto fill) {
    gen::Frame f;
    f.mutable_input()->set_terminal(term);
    fill(*f.mutable_input());
    one->send(f);
  };
  send_input([](gen::Input& in) {
    in.set_idempotency(7);
    auto* k = in.add_keys();
    k->set_key("C");
    k->set_mods(2);
    k = in.add_keys();
    k->set_key("x");
    k->set_mods(15);
  });
  send_input([](gen::Input& in) {
    auto* m = in.mutable_mouse();
    m->set_action(0);
    m->set_button(5);
    m->set_row(70000);
    m->set_col(3);
    m->set_mods(6);
  });
  send_input([](gen::Input& in) {
    auto* m = in.mutable_mouse();
    m->set_action(9);
    m->set_dy(-2);
  });
  gen::Frame focus;
  focus.mutable_focus_direction()->set_screen(topology.screens(0).id());
  focus.mutable_focus_direction()->set_direction(7);
  one->send(focus);
  gen::Frame tab;
  tab.mutable_focus_tab()->set_tab(topology.screens(0).panes(1).tabs(0).id());
  one->send(tab);

  ASSERT_TRUE(service->wait_requests("tab.focus", 1));
  auto keys = service->requests_of("terminal.input.keys").at(0);
  EXPECT_EQ(keys["params"]["keys"], (Json{"ctrl+c", "ctrl+alt+shift+x"}));
  EXPECT_EQ(keys["idempotency_key"], "pelk-Quest3LivingRoom-7");
  auto mice = service->requests_of("terminal.input.mouse");
  ASSERT_EQ(mice.size(), 2u);
  EXPECT_EQ(mice[0]["params"]["kind"], "down");
  EXPECT_EQ(mice[0]["params"]["button"], "left");
  EXPECT_EQ(mice[0]["params"]["row"], 65535);
  EXPECT_EQ(mice[0]["params"]["modifiers"], (Json{"control", "alt"}));
  EXPECT_FALSE(mice[0]["params"].contains("delta_rows"));
  EXPECT_EQ(mice[1]["params"]["kind"], "wheel");
  EXPECT_EQ(mice[1]["params"]["delta_rows"], -2);
  EXPECT_FALSE(mice[1]["params"].contains("delta_columns"));
  EXPECT_FALSE(mice[1]["params"].contains("button"));
  auto direction = service->requests_of("pane.focus_direction").at(0);
  EXPECT_EQ(direction["params"]["direction"], "down");
  EXPECT_EQ(direction["params"]["pane"], "pane_k7_1");
  EXPECT_EQ(direction["params"]["screen"], "screen_k7_1");
  auto tab_request = service->requests_of("tab.focus").at(0);
  EXPECT_EQ(tab_request["params"]["tab"], "tab_k7_2");
  EXPECT_EQ(tab_request["params"]["pane"], "pane_k7_2");
  // Hub-made keys count up within the run.
  const std::string k1 = mice[0]["idempotency_key"], k3 = tab_request["idempotency_key"];
  EXPECT_EQ(k1.substr(k1.rfind('-')), "-1");
  EXPECT_EQ(k3.substr(k3.rfind('-')), "-4");

  // Keys of a new hub run never repeat those of the earlier one.
  EXPECT_EQ(hub::key_chord("Enter", 0), "enter");
  EXPECT_EQ(hub::key_chord("Tab", 1), "shift+tab");
}

TEST_F(HubFixture, ResizeGoesToTheAttachedViewerClamped) {
  start();
  auto [one, topology] = join("q");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_1");
  gen::Frame resize;
  resize.mutable_resize()->set_terminal(term);
  resize.mutable_resize()->set_cols(0);
  resize.mutable_resize()->set_rows(5000);
  one->send(resize);  // not attached yet: lost
  one->attach(term);
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }));
  one->send(resize);
  ASSERT_TRUE(service->wait_requests("terminal.viewer.resize", 1));
  auto sizes = service->requests_of("terminal.viewer.resize");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0]["params"]["cols"], 1);
  EXPECT_EQ(sizes[0]["params"]["rows"], 1000);
}

TEST_F(HubFixture, RuntimeShutdownEndsEverything) {
  start();
  auto [one, topology] = join("q");
  one->attach(fake::terminal_wire_id(topology, "term_k7_1"));
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }));
  shut_down();
  one->drain();
  EXPECT_TRUE(one->joined.queue->ended());
  EXPECT_FALSE(hub->running());
  // The attach thread releases its viewer and the events thread lets go.
  EXPECT_TRUE(service->wait_requests("terminal.viewer.release", 1, ombrel::testing::kPatience));
  EXPECT_TRUE(ombrel::testing::eventually([&] { return service->events().empty(); }));
  // Frames posted to a stopped hub are dropped without harm.
  one->send(gen::Frame{});
  auto late = hub->join("late", 4);
  EXPECT_TRUE(late.queue->ended());
}

TEST_F(HubFixture, ThreadsThatCannotStartEndTheRunNotTheProcess) {
  auto spawn = hub::detail::spawn_thread;
  hub::detail::spawn_thread = [&](std::string name, std::function<void()> body) {
    if (name.rfind("pelk-attach-", 0) == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    spawn(std::move(name), std::move(body));
  };
  start();
  auto [one, topology] = join("q");
  one->attach(fake::terminal_wire_id(topology, "term_k7_1"));
  EXPECT_TRUE(ombrel::testing::eventually([&] { return !hub->running(); }));
  ASSERT_TRUE(hub->failure());
  EXPECT_EQ(hub->failure()->rfind("spawn attach thread: ", 0), 0u);
  one->drain();
  EXPECT_TRUE(one->joined.queue->ended());

  hub::detail::spawn_thread = [&](std::string name, std::function<void()> body) {
    if (name == "pelk-input") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    spawn(std::move(name), std::move(body));
  };
  auto failed = hub::Hub::start(io->get_executor(), backend, {});
  hub::detail::spawn_thread = spawn;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("spawn input thread: ", 0), 0u);
}

}  // namespace

namespace {

TEST_F(HubFixture, OnlyViewerDroppedInTheMiddleOfAFlush) {
  start(hub::HubConfig{16ms, 10s, 10s, 100ms});
  auto [watcher, topology] = join("watcher");
  const std::uint32_t term = fake::terminal_wire_id(topology, "term_k7_3");
  // Room for "attaching" and the rows: the cursor frame of the same flush
  // does not fit.
  auto slow = std::make_unique<Headset>(hub->join("slow", 3));
  ASSERT_TRUE(slow->wait_kind(gen::Frame::kTopology));
  slow->drain();
  slow->attach(term);
  ASSERT_TRUE(service->wait_requests("terminal.viewer.release", 1));
  // What was queued before the drop is still delivered, then the queue ends.
  ASSERT_TRUE(slow->wait([](auto& f) { return f.has_rows(); }));
  slow->drain();
  EXPECT_TRUE(slow->joined.queue->ended());
  auto summary = status();
  EXPECT_EQ(summary.attached, 0u);
  EXPECT_EQ(summary.headsets, std::vector<std::string>{"watcher"});
  // The hub goes on serving the others.
  watcher->attach(term);
  ASSERT_TRUE(watcher->wait([](auto& f) { return attach_state_is(f, 1); }));
}

}  // namespace

namespace {

// Headset queues are bounded by bytes as well as by frames; a frame larger
// than the byte bound still goes into an empty queue.
TEST(FrameQueueTest, BoundedByFramesAndBytes) {
  auto frame = [](std::size_t size) { return std::make_shared<const std::vector<std::uint8_t>>(size, 0); };
  struct Case {
    const char* name;
    std::size_t frames, bytes;
    std::vector<std::size_t> sizes;
    std::vector<hub::PushResult> results;
  } cases[] = {
      {"bytes", 100, 1000, {400, 400, 400}, {hub::PushResult::Ok, hub::PushResult::Ok, hub::PushResult::Full}},
      {"exactly full", 100, 1000, {500, 500, 1}, {hub::PushResult::Ok, hub::PushResult::Ok, hub::PushResult::Full}},
      {"frames", 2, 1000, {1, 1, 1}, {hub::PushResult::Ok, hub::PushResult::Ok, hub::PushResult::Full}},
      {"one large frame", 100, 1000, {5000, 1}, {hub::PushResult::Ok, hub::PushResult::Full}},
  };
  for (const auto& c : cases) {
    hub::FrameQueue queue(c.frames, c.bytes);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(queue.try_push(frame(c.sizes[i])), c.results[i]) << c.name << " " << i;
    // Taking a frame makes room again.
    ASSERT_TRUE(queue.try_pop()) << c.name;
    EXPECT_EQ(queue.try_push(frame(1)), hub::PushResult::Ok) << c.name;
  }
}

}  // namespace
