// A connection from inside the process to the terminal service: the same
// answers as over the socket, as JSON values, and an end when it closes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "terminal/service/line_client.hpp"
#include "terminal/service/server_protocol.hpp"
#include "tests/support/terminal_service.hpp"

using nlohmann::json;

namespace {

// What a local connection delivered, waited for by the test thread.
struct Inbox {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<json> messages;
  bool ended = false;

  pelk_tmux::server::LocalConnection::Deliver deliver() {
    return [this](std::optional<json> message) {
      std::lock_guard guard(lock);
      if (message) messages.push_back(std::move(*message));
      else ended = true;
      ready.notify_all();
    };
  }
  // The next message that `pick` accepts within ten seconds (null otherwise).
  template <class Pick>
  json next(Pick pick) {
    std::unique_lock guard(lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (!messages.empty()) {
        json m = std::move(messages.front());
        messages.pop_front();
        if (pick(m)) return m;
      }
      if (!ready.wait_until(guard, until, [&] { return !messages.empty(); })) return nullptr;
    }
  }
  bool waitEnd() {
    std::unique_lock guard(lock);
    return ready.wait_for(guard, std::chrono::seconds(10), [&] { return ended; });
  }
};

}  // namespace

TEST(TerminalServiceLocal, AnswersAsTheSocketDoesAndEndsWhenClosed) {
  mux_test::Service s;
  auto core = pelk_tmux::server::core_serving(s.socket);
  ASSERT_TRUE(core);
  EXPECT_FALSE(pelk_tmux::server::core_serving(s.socket.string() + ".other"));

  Inbox inbox;
  auto local = pelk_tmux::server::LocalConnection::open(core, inbox.deliver());
  mux_test::LineClient socket(s.socket);
  const json snapshot{{"id", 1}, {"operation", "session.snapshot"}};
  ASSERT_TRUE(local->send(snapshot));
  auto answer = inbox.next([](const json& m) { return m.value("type", "") == "response"; });
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto overSocket = socket.request(snapshot);
  EXPECT_EQ(answer["result"]["terminals"], overSocket["result"]["terminals"]);
  EXPECT_EQ(answer["protocol"], overSocket["protocol"]);

  // An attachment streams the terminal's screen as values.
  const std::string terminal = answer["result"]["terminals"][0]["id"];
  ASSERT_TRUE(local->send({{"id", 2}, {"operation", "terminal.attach"},
                           {"params", {{"terminal", terminal}, {"stream_id", "s1"}}}}));
  auto attached = inbox.next([](const json& m) { return m.value("type", "") == "response"; });
  EXPECT_EQ(attached["ok"], true) << attached.dump();
  auto item = inbox.next([](const json& m) { return m.value("type", "") == "stream_item"; });
  EXPECT_EQ(item["stream_id"], "s1") << item.dump();

  local->close();
  EXPECT_TRUE(inbox.waitEnd());
  EXPECT_FALSE(local->send(snapshot));
}

TEST(TerminalServiceLocal, NoCoreOnceTheServiceIsGone) {
  std::filesystem::path path;
  {
    mux_test::Service s;
    path = s.socket;
    ASSERT_TRUE(pelk_tmux::server::core_serving(path));
  }
  EXPECT_FALSE(pelk_tmux::server::core_serving(path));
}
