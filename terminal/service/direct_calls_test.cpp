// Typed input calls from inside the process against the same requests over
// the socket: the same digests, answers, errors, idempotency records, screen
// and order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "terminal/service/direct_calls.hpp"
#include "terminal/service/line_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/terminal_service.hpp"

using nlohmann::json;
using pelk_tmux::control::Cmd;
using pelk_tmux::server::LocalConnection;

namespace {

// The request's parameters as the hub sends them.
json placed(json params) {
  params["machine"] = "current";
  params["session"] = "current";
  return params;
}

const std::vector<std::string> kTexts = {
    "", "a", "hello world", "quote \" backslash \\ slash /", "line\nfeed\ttab\r", std::string("nul \0 in", 8),
    "\x1b[A\x7f\x01", "é€𝄞", "bad \xff\xfe utf-8 \xc3", "{\"text\":1,}"};

TEST(DirectCallDigests, AreThoseOfTheRequestParameters) {
  for (const auto& text : kTexts) {
    for (const std::string terminal : {"terminal_0_1", "", "odd \"id\" \xff"}) {
      EXPECT_EQ(pelk_tmux::server::write_digest(terminal, text),
                pelk_tmux::server::params_digest(placed({{"terminal", terminal}, {"text", text}})))
          << json(text).dump(-1, ' ', false, json::error_handler_t::replace);
      const std::vector<std::vector<std::string>> keyLists = {{}, {text}, {"Enter", text, "C-c"}};
      for (const auto& keys : keyLists)
        EXPECT_EQ(pelk_tmux::server::keys_digest(terminal, keys),
                  pelk_tmux::server::params_digest(placed({{"terminal", terminal}, {"keys", keys}})));
    }
  }
  // Different values, different digests.
  EXPECT_NE(pelk_tmux::server::write_digest("t", "ab"), pelk_tmux::server::write_digest("t", "a"));
  EXPECT_NE(pelk_tmux::server::keys_digest("t", {"a", "b"}), pelk_tmux::server::keys_digest("t", {"ab"}));
}

// Typed calls and requests on one local connection, their answers kept in
// the order they came.
struct Local {
  std::mutex lock;
  std::condition_variable ready;
  std::vector<json> answers;  // the response of a request, or {"typed": outcome}
  std::shared_ptr<LocalConnection> connection;

  explicit Local(std::shared_ptr<pelk_tmux::server::Core> core) {
    connection = LocalConnection::open(std::move(core), [this](std::optional<json> message) {
      if (message && message->value("type", "") == "response") add(std::move(*message));
    });
  }
  void add(json answer) {
    std::lock_guard guard(lock);
    answers.push_back(std::move(answer));
    ready.notify_all();
  }
  pelk_tmux::server::CallAnswer answer() {
    return [this](const pelk_tmux::ops::Value& value) {
      if (value.index() == 0) add(json{{"ok", true}, {"result", std::get<0>(value)}});
      else add(json{{"ok", false}, {"error", {{"code", std::get<1>(value).code}, {"message", std::get<1>(value).message}}}});
    };
  }
  // The nth answer, waited for.
  json at(std::size_t n) {
    std::unique_lock guard(lock);
    if (!ready.wait_for(guard, ombrel::testing::kPatience, [&] { return answers.size() > n; })) return nullptr;
    return answers[n];
  }
};

// What a test compares: success and its value, or the error.
json outcome(const json& response) {
  if (response.value("ok", false))
    return json{{"ok", true}, {"value", response["result"]["value"]}, {"replayed", response["result"]["replayed"]}};
  return json{{"ok", false}, {"error", {{"code", response["error"]["code"]}, {"message", response["error"]["message"]}}}};
}

struct Terminals {
  std::string first, second, closed;
};

// A program that reads its input and prints nothing: the screen shows only
// the terminal's echo of what was typed, in the order it came.
constexpr const char* kSink = "cat > /dev/null";

// Two terminals running the sink in screens of the same size, and the id of
// a third that is gone.
Terminals terminals(mux_test::Service& s, mux_test::LineClient& socket) {
  s.tmux.must(Cmd("new-window").args({"-d", "-t", "main", kSink}));
  s.tmux.must(Cmd("new-window").args({"-d", "-t", "main", kSink}));
  Terminals t;
  json listed;
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    listed = socket.request({{"operation", "session.snapshot"}})["result"]["terminals"];
    return listed.is_array() && listed.size() == 3;
  }));
  if (!listed.is_array() || listed.size() != 3) return t;
  t.first = listed[0]["id"];
  t.second = listed[1]["id"];
  t.closed = listed[2]["id"];
  auto closed = socket.request({{"operation", "terminal.close"}, {"idempotency_key", "close-1"},
                                {"params", {{"terminal", t.closed}}}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  return t;
}

std::string screen(mux_test::LineClient& socket, const std::string& terminal) {
  auto read = socket.request({{"operation", "terminal.screen.read"}, {"params", {{"terminal", terminal}}}});
  return read["result"].value("text", "");
}

// Both roads to one service: the socket and a local connection.
class DirectCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core);
    t = terminals(s, socket);
    ASSERT_FALSE(t.closed.empty());
  }
  mux_test::Service s{kSink};
  mux_test::LineClient socket{s.socket};
  std::shared_ptr<pelk_tmux::server::Core> core = pelk_tmux::server::core_serving(s.socket);
  Terminals t;
  Local local{core};
};

}  // namespace

TEST_F(DirectCalls, AnswerTypeAndFailAsTheirRequestsDo) {

  // Each case goes over the socket to the first terminal (or the one named)
  // and as a typed call to the second, each with a key of its own road.
  struct Case {
    std::string what;
    std::optional<std::string> text;        // a write, else keys
    std::vector<std::string> keys;
    std::optional<std::string> terminal;    // default: the road's own
    std::optional<std::string> key = "k";   // suffixed per road; nothing: no key
  };
  const std::vector<Case> cases = {
      {"plain text", "hello", {}, std::nullopt},
      {"unicode text", " é€𝄞", {}, std::nullopt},
      {"keys", std::nullopt, {"Space", "w", "o", "r", "l", "d"}, std::nullopt},
      {"enter after text", std::nullopt, {"Enter"}, std::nullopt},
      {"text with a line feed", "second\n", {}, std::nullopt},
      {"no keys", std::nullopt, {}, std::nullopt},
      {"unknown key", std::nullopt, {"NoSuchKey"}, std::nullopt},
      {"unknown terminal", "x", {}, "terminal_nope"},
      {"closed terminal", std::nullopt, {"a"}, t.closed},
      {"no idempotency key", "x", {}, std::nullopt, std::nullopt},
      {"bad idempotency key", "x", {}, std::nullopt, std::string("bad\x01key")},
  };
  std::size_t typedAnswers = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(i);
    auto key = [&](const char* road) -> std::optional<std::string> {
      if (!c.key) return std::nullopt;
      if (c.key->find('\x01') != std::string::npos) return c.key;
      return *c.key + "-" + road + tag;
    };
    json request{{"operation", c.text ? "terminal.input.write" : "terminal.input.keys"}};
    json params{{"terminal", c.terminal.value_or(t.first)}};
    if (c.text) params["text"] = *c.text;
    else params["keys"] = c.keys;
    request["params"] = placed(params);
    if (auto k = key("socket")) request["idempotency_key"] = *k;
    auto overSocket = socket.request(request);

    const std::string terminal = c.terminal.value_or(t.second);
    LocalConnection::Call call = c.text ? pelk_tmux::server::write_call(terminal, *c.text, key("typed"), local.answer())
                                        : pelk_tmux::server::keys_call(terminal, c.keys, key("typed"), local.answer());
    ASSERT_TRUE(local.connection->call(std::move(call)));
    auto typed = local.at(typedAnswers++);
    ASSERT_FALSE(typed.is_null()) << "no answer";
    EXPECT_EQ(outcome(typed), outcome(overSocket)) << overSocket.dump();
  }
  // Both terminals got the same input.
  std::string first, second;
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    first = screen(socket, t.first);
    second = screen(socket, t.second);
    return first == second && first.find("second") != std::string::npos;
  })) << first << "\n----\n" << second;
  EXPECT_NE(first.find("hello é€𝄞 world"), std::string::npos) << first;
}

TEST_F(DirectCalls, ShareIdempotencyRecordsAndOrderWithRequests) {

  // A key used over the socket replays as a typed call with the same values
  // and conflicts with other values: the text is written once.
  auto first = socket.request({{"operation", "terminal.input.write"}, {"idempotency_key", "shared"},
                               {"params", placed({{"terminal", t.first}, {"text", "once "}})}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_TRUE(local.connection->call(pelk_tmux::server::write_call(t.first, "once ", "shared", local.answer())));
  auto replayed = local.at(0);
  EXPECT_EQ(replayed["ok"], true) << replayed.dump();
  EXPECT_EQ(replayed["result"]["replayed"], true);
  EXPECT_EQ(replayed["result"]["revision"], first["result"]["revision"]);
  ASSERT_TRUE(local.connection->call(pelk_tmux::server::write_call(t.first, "twice ", "shared", local.answer())));
  EXPECT_EQ(local.at(1)["error"]["code"], "idempotency.conflict");
  // And the other way round.
  ASSERT_TRUE(local.connection->call(pelk_tmux::server::keys_call(t.first, {"a"}, "typed-first", local.answer())));
  EXPECT_EQ(local.at(2)["ok"], true);
  auto again = socket.request({{"operation", "terminal.input.keys"}, {"idempotency_key", "typed-first"},
                               {"params", placed({{"terminal", t.first}, {"keys", {"a"}}})}});
  EXPECT_EQ(again["result"]["replayed"], true) << again.dump();

  // Typed calls and requests on one connection are carried out in the order
  // they were queued.
  for (int i = 0; i < 20; ++i) {
    const std::string digit = std::to_string(i % 10);
    const std::string key = "order-" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(local.connection->call(pelk_tmux::server::write_call(t.second, digit, key, local.answer())));
    } else {
      ASSERT_TRUE(local.connection->send({{"id", i}, {"operation", "terminal.input.keys"}, {"idempotency_key", key},
                                          {"params", placed({{"terminal", t.second}, {"keys", {digit}}})}}));
    }
  }
  for (std::size_t n = 3; n < 23; ++n) EXPECT_EQ(local.at(n)["ok"], true) << local.at(n).dump();
  std::string shown;
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    shown = screen(socket, t.second);
    return shown.find("01234567890123456789") != std::string::npos;
  })) << shown;
  EXPECT_NE(screen(socket, t.first).find("once a"), std::string::npos) << screen(socket, t.first);

  // Once the connection is closed no call is taken.
  local.connection->close();
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    return !local.connection->call(pelk_tmux::server::write_call(t.first, "late", "late", local.answer()));
  }));
}
