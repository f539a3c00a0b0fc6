// The hub's backend over the built-in stack's link to a terminal service in
// this process: input started as typed calls ends as the same input started
// as JSON values would, with the same errors.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "terminal/hub/live_terminal.hpp"
#include "terminal/sync/core_link.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/terminal_service.hpp"

namespace {

using namespace pelk_bridge;
using pelk_tmux::control::Cmd;

std::atomic<int> typedCalls{0};

// The built-in link, counting its typed calls; with `typed` false it takes
// JSON values only, as a link without typed calls does.
template <bool Typed>
std::unique_ptr<raw::LocalLink> counted_link(const std::filesystem::path& socket,
                                             std::function<void(std::optional<nlohmann::json>)> deliver) {
  struct Link : raw::LocalLink {
    std::unique_ptr<raw::LocalLink> inner;
    bool send(nlohmann::json request) override { return inner->send(std::move(request)); }
    void close() override { inner->close(); }
    bool typed() const override { return Typed && inner->typed(); }
    bool write(const std::string& terminal, const std::string& text, const std::optional<std::string>& key,
               Answer answer) override {
      ++typedCalls;
      return inner->write(terminal, text, key, std::move(answer));
    }
    bool keys(const std::string& terminal, const std::vector<std::string>& keys, const std::optional<std::string>& key,
              Answer answer) override {
      ++typedCalls;
      return inner->keys(terminal, keys, key, std::move(answer));
    }
  };
  auto inner = ombrel_tmux_sync::host::link_in_process(socket, std::move(deliver));
  if (!inner) return nullptr;
  auto link = std::make_unique<Link>();
  link->inner = std::move(inner);
  return link;
}

// The outcomes of started calls, in the order they finished.
struct Outcomes {
  std::mutex lock;
  std::condition_variable ready;
  std::vector<std::string> done;

  std::function<void(backend::Done)> finished() {
    return [this](backend::Done d) {
      std::lock_guard guard(lock);
      done.push_back(d ? "done" : d.error().debug());
      ready.notify_all();
    };
  }
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock guard(lock);
    ready.wait_for(guard, ombrel::testing::kPatience, [&] { return done.size() >= n; });
    return done;
  }
};

// Starts each input of the table without waiting; the outcomes in order.
std::vector<std::string> type_table(live::LiveTerminal& live, const std::string& terminal, const std::string& road) {
  Outcomes outcomes;
  using Input = std::function<backend::Done(backend::TerminalBackend&, const std::string& key)>;
  const std::vector<Input> table = {
      [&](auto& b, auto& key) { return b.write(terminal, "typed " + road, key); },
      [&](auto& b, auto& key) { return b.keys(terminal, {"Space", "o", "k"}, key); },
      [&](auto& b, auto& key) { return b.keys(terminal, {"Enter"}, key); },
      [&](auto& b, auto& key) { return b.write("terminal_nope", "x", key); },
      [&](auto& b, auto& key) { return b.keys("terminal_nope", {"a"}, key); },
      [&](auto& b, auto& key) { return b.keys(terminal, {}, key); },
      [&](auto& b, auto& key) { return b.keys(terminal, {"NoSuchKey"}, key); },
      [&](auto& b, auto&) { return b.write(terminal, "x", std::nullopt); },
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string key = "pelk-" + road + "-" + std::to_string(i);
    bool started = live.start_call(
        [&](backend::TerminalBackend& b) {
          auto begun = table[i](b, key);
          EXPECT_TRUE(begun) << begun.error().debug();
        },
        outcomes.finished());
    EXPECT_TRUE(started);
  }
  return outcomes.wait(table.size());
}

}  // namespace

TEST(CoreLink, TypedInputEndsAsInputAsValuesDoes) {
  // The pane reads its input and prints nothing: only the echo shows.
  mux_test::Service s("cat > /dev/null");
  struct Unhook {
    ~Unhook() { raw::set_local_connector(nullptr); }
  } unhook;

  raw::set_local_connector(counted_link<false>);
  auto values = live::LiveTerminal::connect("main", s.socket);
  ASSERT_TRUE(values) << values.error().message();
  auto snapshot = values.value()->request("session.snapshot", nlohmann::json::object());
  ASSERT_TRUE(snapshot);
  const std::string terminal = snapshot.value()["terminals"][0]["id"];
  const auto asValues = type_table(*values.value(), terminal, "values");
  EXPECT_EQ(typedCalls, 0);

  raw::set_local_connector(counted_link<true>);
  auto typed = live::LiveTerminal::connect("main", s.socket);
  ASSERT_TRUE(typed) << typed.error().message();
  const auto asTyped = type_table(*typed.value(), terminal, "typed");
  EXPECT_EQ(typedCalls, 8) << "every input went as a typed call";

  EXPECT_EQ(asTyped, asValues);
  ASSERT_EQ(asTyped.size(), 8u);
  EXPECT_EQ(asTyped[3], "UnknownTerminal(\"terminal_nope\")");
  EXPECT_EQ(asTyped[4], "UnknownTerminal(\"terminal_nope\")");
  EXPECT_EQ(asTyped[5], "Transport(\"terminal.input.keys: keys is a non-empty list (validation.invalid)\")");
  EXPECT_EQ(asTyped[7], "Transport(\"terminal.input.write: mutations require an idempotency_key (validation.invalid)\")");

  // Both roads' lines reached the terminal, each in its order.
  std::string shown;
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    auto read = typed.value()->request("terminal.screen.read", {{"terminal", terminal}});
    shown = read ? read.value().value("text", "") : "";
    return shown.find("typed values ok") != std::string::npos && shown.find("typed typed ok") != std::string::npos;
  })) << shown;
}
