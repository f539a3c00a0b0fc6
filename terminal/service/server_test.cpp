// The terminal service over its real Unix socket, against a real ombrel-tmux.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "common/private_file.hpp"
#include "terminal/service/line_client.hpp"
#include "tests/support/tmux_server.hpp"
#include "terminal/service/server_protocol.hpp"
#include "tests/support/terminal_service.hpp"
#include "tests/support/eventually.hpp"

using namespace pelk_tmux;
using nlohmann::json;
namespace fs = std::filesystem;
using control::Cmd;

namespace {

using Client = mux_test::LineClient;

// A tmux server with one session and the terminal service in front of it.
using mux_test::Service;

json ok_result(const json& r) {
  EXPECT_EQ(r["ok"], true) << r.dump();
  return r.value("result", json());
}

}  // namespace

TEST(TerminalService, RequestErrors) {
  Service s;
  Client c(s.socket);
  std::string longKey(129, 'k');
  struct Case {
    std::string line;
    std::string code, message;
  } cases[] = {
      {"\n", "validation.invalid", "each request is one JSON object per line"},
      {"nope\n", "validation.invalid", "each request is one JSON object per line"},
      {"42\n", "validation.invalid", "operation is required"},
      {R"({"id":1,"operation":"frobnicate"})" "\n", "operation.unsupported",
       "frobnicate isn't available with the built-in terminals (tmux)"},
      {R"({"id":2,"operation":"workspace.rename","params":{"name":"x"}})" "\n", "validation.invalid",
       "mutations require an idempotency_key"},
      {R"({"id":3,"operation":"workspace.rename","idempotency_key":")" + longKey + R"("})" "\n",
       "validation.invalid", "invalid idempotency_key"},
      {R"({"id":4,"operation":"workspace.rename","idempotency_key":"a\tb"})" "\n", "validation.invalid",
       "invalid idempotency_key"},
      {R"({"id":5,"operation":"no.such","idempotency_key":")" + longKey + R"("})" "\n", "validation.invalid",
       "invalid idempotency_key"},
      {R"({"id":6,"operation":"stream.cancel","params":{"stream_id":"s1"}})" "\n", "selector.not_found",
       "no stream s1"},
      {R"({"id":7,"operation":"session.events","params":{"stream_id":7}})" "\n", "validation.invalid",
       "stream_id is required"},
      {R"({"id":8,"operation":"frontend_projection.get"})" "\n", "validation.invalid", "name a frontend_projection"},
      {R"({"id":9,"operation":"frontend_projection.get","params":{"frontend_projection":"k"}})" "\n",
       "selector.not_found", "no frontend_projection k"},
      {R"({"id":10,"operation":"workspace.focus","idempotency_key":"f","params":{"workspace":"ws_0_0"}})" "\n",
       "selector.not_found", "no workspace ws_0_0"},
      {R"({"id":11,"operation":"workspace.move","idempotency_key":"m","params":{"workspace":"ws_0_0","index":-1}})" "\n",
       "validation.invalid", "index is required"},
      {R"({"id":12,"operation":"stream.cancel","params":{}})" "\n", "selector.not_found", "no stream "},
  };
  for (const auto& cs : cases) {
    c.send_raw(cs.line);
    auto r = c.recv();
    ASSERT_TRUE(r) << cs.line;
    EXPECT_EQ((*r)["protocol"], "pelk.terminal/2");
    EXPECT_EQ((*r)["type"], "response");
    EXPECT_EQ((*r)["ok"], false) << cs.line;
    EXPECT_EQ((*r)["error"]["code"], cs.code) << cs.line;
    EXPECT_EQ((*r)["error"]["message"], cs.message) << cs.line;
    EXPECT_EQ((*r)["error"]["retryable"], false);
  }
  // A key of 128 bytes passes the key check and reaches the operation.
  auto r = c.exchange({{"id", "x"}, {"operation", "workspace.rename"}, {"idempotency_key", std::string(128, 'k')}});
  EXPECT_EQ(r["id"], "x");
  EXPECT_EQ(r["error"]["message"], "name is required");
}

TEST(TerminalService, SnapshotShape) {
  Service s;
  Client c(s.socket);
  auto snap = ok_result(c.exchange({{"id", 1}, {"operation", "session.snapshot"}}));
  ASSERT_EQ(snap["supported_operations"].size(), 46u);
  EXPECT_EQ(snap["supported_operations"][0], "session.snapshot");
  EXPECT_EQ(snap["supported_operations"][45], "request.cancel");
  EXPECT_EQ(snap["backend"], "tmux");
  EXPECT_EQ(snap["machine"]["id"], "machine_local");
  EXPECT_EQ(snap["session"]["id"], "session_main");
  EXPECT_EQ(snap["session"]["revision"], snap["cursor"]["revision"]);
  EXPECT_TRUE(snap["session"]["revision"].is_string());
  EXPECT_EQ(snap["cursor"]["generation"].get<std::string>().size(), 32u);
  EXPECT_EQ(snap["workspaces"].size(), 1u);
  EXPECT_EQ(snap["terminals"].size(), 1u);
  for (const char* k : {"browsers", "clients", "agents", "sidebar_views", "notifications", "frontend_projections"}) {
    EXPECT_TRUE(snap[k].is_array()) << k;
  }
}

TEST(TerminalService, IdempotentMutations) {
  Service s;
  Client c(s.socket);
  json params{{"frontend_projection", "layout"}, {"frontend_id", "quest"}, {"window_id", "w1"},
              {"generation", "g"}, {"projection", 1}};
  auto first = ok_result(c.exchange({{"id", 1}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k1"}, {"params", params}}));
  EXPECT_EQ(first["replayed"], false);
  EXPECT_EQ(first["value"]["projection_revision"], "1");
  auto again = ok_result(c.exchange({{"id", 2}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k1"}, {"params", params}}));
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["value"], first["value"]);
  EXPECT_EQ(again["revision"], first["revision"]);
  EXPECT_EQ(again["generation"], first["generation"]);
  // 1.0 is not 1.
  json other = params;
  other["projection"] = 1.0;
  auto conflict = c.exchange({{"id", 3}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k1"}, {"params", other}});
  EXPECT_EQ(conflict["error"]["code"], "idempotency.conflict");
  EXPECT_EQ(conflict["error"]["message"], "this key was used with different parameters");
  // The operation did not run again: still revision 1.
  auto got = ok_result(c.exchange({{"id", 4}, {"operation", "frontend_projection.get"}, {"params", {{"frontend_projection", "layout"}}}}));
  EXPECT_EQ(got["projection_revision"], "1");

  // Optimistic concurrency.
  json stale = params;
  stale["expected_projection_revision"] = "0";
  auto refused = c.exchange({{"id", 5}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k2"}, {"params", stale}});
  EXPECT_EQ(refused["error"]["code"], "revision.conflict");
  EXPECT_EQ(refused["error"]["message"], "projection revision conflict: expected 0, current 1");
  json fresh = params;
  fresh["expected_projection_revision"] = 1;
  auto second = ok_result(c.exchange({{"id", 6}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k3"}, {"params", fresh}}));
  EXPECT_EQ(second["value"]["projection_revision"], "2");
  // A failed mutation stores nothing: the same key runs again.
  auto bad = c.exchange({{"id", 7}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k4"}, {"params", {{"frontend_projection", "x"}}}});
  EXPECT_EQ(bad["error"]["message"], "frontend_id is required (1-128 characters)");
  auto good = ok_result(c.exchange({{"id", 8}, {"operation", "frontend_projection.put"}, {"idempotency_key", "k4"},
                                   {"params", {{"frontend_projection", "x"}, {"frontend_id", "f"}, {"window_id", "w"}, {"generation", "g"}, {"projection", nullptr}}}}));
  EXPECT_TRUE(good["value"]["projection"].is_null());
}

TEST(TerminalService, EventsAndWorkspaces) {
  Service s;
  Client events(s.socket);
  Client c(s.socket);
  auto opened = events.exchange({{"id", 1}, {"operation", "session.events"}, {"params", {{"stream_id", "ev"}}}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  auto initial = events.recv();
  ASSERT_TRUE(initial);
  EXPECT_EQ((*initial)["type"], "stream_item");
  EXPECT_EQ((*initial)["item"]["kind"], "snapshot");
  EXPECT_EQ((*initial)["item"]["reset_reason"], "initial");
  EXPECT_EQ((*initial)["item"]["cursor"], opened["result"]["cursor"]);
  auto again = events.exchange({{"id", 2}, {"operation", "session.events"}, {"params", {{"stream_id", "ev"}}}});
  EXPECT_EQ(again["error"]["message"], "that stream_id is already open");

  // A window made outside the service arrives as a delta.
  s.tmux.must(Cmd("new-window").args({"-d", "-t", "main"}));
  std::optional<json> delta;
  while (auto m = events.recv()) {
    if ((*m)["item"]["kind"] == "delta") {
      delta = m;
      break;
    }
  }
  ASSERT_TRUE(delta);
  bool screenAdded = false;
  for (const auto& ch : (*delta)["item"]["changes"]) screenAdded |= ch["resource"] == "screen" && ch["kind"] == "upsert";
  EXPECT_TRUE(screenAdded) << delta->dump();

  // Workspaces: a second one, renamed, moved first.
  s.tmux.must(Cmd("new-session").args({"-d", "-s", "second"}));
  auto snap = ok_result(c.exchange({{"id", 3}, {"operation", "session.snapshot"}}));
  ASSERT_EQ(snap["workspaces"].size(), 2u);
  std::string secondId = snap["workspaces"][1]["id"];
  auto renamed = ok_result(c.exchange({{"id", 4}, {"operation", "workspace.rename"}, {"idempotency_key", "r"},
                                      {"params", {{"workspace", secondId}, {"name", "Build"}}}}));
  EXPECT_EQ(renamed["value"]["name"], "Build");
  auto moved = ok_result(c.exchange({{"id", 5}, {"operation", "workspace.move"}, {"idempotency_key", "m"},
                                    {"params", {{"workspace", secondId}, {"index", 0}}}}));
  EXPECT_EQ(moved["value"]["index"], 0);
  auto focused = ok_result(c.exchange({{"id", 6}, {"operation", "workspace.focus"}, {"idempotency_key", "f"},
                                      {"params", {{"workspace", secondId}}}}));
  EXPECT_EQ(focused["value"]["focused"], true);
  // Screens: rename, back to the automatic name, undo without an earlier layout.
  std::string screenId = snap["screens"][0]["id"];
  auto screen = ok_result(c.exchange({{"id", 10}, {"operation", "screen.rename"}, {"idempotency_key", "s1"},
                                     {"params", {{"screen", screenId}, {"name", "logs"}}}}));
  EXPECT_EQ(screen["value"]["name"], "logs");
  screen = ok_result(c.exchange({{"id", 11}, {"operation", "screen.rename"}, {"idempotency_key", "s2"},
                                {"params", {{"screen", screenId}}}}));
  EXPECT_TRUE(screen["value"]["name"].is_null());
  auto missing = c.exchange({{"id", 12}, {"operation", "screen.focus"}, {"idempotency_key", "s3"}, {"params", json::object()}});
  EXPECT_EQ(missing["error"]["message"], "name a terminal, tab or pane");
  auto closed = ok_result(c.exchange({{"id", 7}, {"operation", "workspace.close"}, {"idempotency_key", "c"},
                                     {"params", {{"workspace", secondId}}}}));
  EXPECT_EQ(closed["value"], json::object());
  auto gone = c.exchange({{"id", 8}, {"operation", "workspace.close"}, {"idempotency_key", "c2"}, {"params", {{"workspace", secondId}}}});
  EXPECT_EQ(gone["error"]["code"], "selector.not_found");

  auto cancel = events.exchange({{"id", 9}, {"operation", "stream.cancel"}, {"params", {{"stream_id", "ev"}}}});
  // Items may still be queued before the response; skip them.
  while (cancel["type"] != "response") cancel = *events.recv();
  EXPECT_EQ(cancel["result"], json::object());
  auto end = events.recv();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["type"], "stream_end");
  EXPECT_EQ((*end)["reason"], "canceled");
}

TEST(TerminalService, SocketIsOwnerOnlyAndNotTakenOver) {
  Service s;
  struct stat st {};
  ASSERT_EQ(::stat(s.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A live service is not replaced.
  boost::asio::io_context io;
  ombrel::platform::LocalListenError error;
  auto listener = ombrel::platform::LocalListener::bind(io.get_executor(), s.socket, error);
  EXPECT_FALSE(listener);
  EXPECT_EQ(error.message, "already listening at " + s.socket.string());
  EXPECT_TRUE(fs::exists(s.socket));
  Client still(s.socket);
  EXPECT_EQ(still.exchange({{"operation", "session.snapshot"}})["ok"], true);

  // A stale socket file (nobody answers) is replaced.
  fs::path stale = s.tmux.dir() / "stale.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto replaced = ombrel::platform::LocalListener::bind(io.get_executor(), stale, error);
  ASSERT_TRUE(replaced) << error.message;
  // Dropping a listener whose file another process replaced leaves that file.
  fs::remove(stale);
  std::ofstream(stale) << "other";
  replaced.reset();
  EXPECT_TRUE(fs::exists(stale));
}

TEST(TerminalService, ParamsDigestKeepsKinds) {
  EXPECT_NE(server::params_digest(json{{"a", 1}}), server::params_digest(json{{"a", 1.0}}));
  EXPECT_EQ(server::params_digest(json::parse(R"({"b":[1,"x"],"a":null})")),
            server::params_digest(json::parse(R"({"a":null,"b":[1,"x"]})")));
  EXPECT_FALSE(server::same_params(json::parse("1"), json::parse("1.0")));
  EXPECT_TRUE(server::same_params(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})")));
}

TEST(TerminalService, AnswersTerminalQueriesInsideThePane) {
  Service s;
  fs::path reply = s.tmux.dir() / "reply";
  // The program waits for its control client to attach, asks for the device
  // attributes through tmux's passthrough and keeps the 7 answer bytes.
  std::string script = "stty raw -echo; sleep 1; printf '\\033Ptmux;\\033\\033[c\\033\\\\'; dd bs=1 count=7 of=" +
                       reply.string() + " 2>/dev/null; sleep 30";
  s.tmux.must(Cmd("respawn-pane").args({"-k", "-t", "main", script}));
  std::string got;
  ombrel::testing::eventually([&] {
    got.clear();
    ombrel::readFile(reply, got);
    return got.size() >= 7;
  });
  EXPECT_EQ(got, "\x1b[?1;2c");
}

TEST(TerminalService, PaneOperations) {
  Service s;
  s.tmux.must(Cmd("split-window").args({"-h", "-d", "-t", "%0"}));
  Client c(s.socket);
  auto snap = ok_result(c.exchange({{"id", 1}, {"operation", "session.snapshot"}}));
  ASSERT_EQ(snap["panes"].size(), 2u);
  std::string left = snap["panes"][0]["id"], right = snap["panes"][1]["id"];
  std::string splitId = snap["screens"][0]["layout"]["root"]["split_id"];
  int n = 0;
  auto mutate = [&](const std::string& op, json params) {
    return c.exchange({{"id", ++n}, {"operation", op}, {"idempotency_key", "k" + std::to_string(n)}, {"params", params}});
  };

  auto resized = mutate("pane.split_ratio.set", {{"pane", left}, {"split_id", splitId}, {"ratio", 0.25}});
  ASSERT_EQ(resized["ok"], true) << resized.dump();
  auto widths = s.tmux.must(Cmd("list-panes").args({"-t", "main", "-F", "#{pane_width}"}));
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_EQ(widths[0], "20");  // 0.25 of the 80 - 1 cells, rounded
  auto layout = ok_result(c.exchange({{"id", ++n}, {"operation", "session.snapshot"}}))["screens"][0]["layout"]["root"];
  EXPECT_NEAR(layout["ratio"].get<double>(), 20.0 / 79.0, 1e-9);
  EXPECT_EQ(mutate("pane.split_ratio.set", {{"pane", left}, {"split_id", splitId}, {"ratio", 1}})["error"]["message"],
            "ratio is between 0 and 1");
  EXPECT_EQ(mutate("pane.split_ratio.set", {{"pane", left}, {"split_id", "split_x_0_r"}, {"ratio", 0.5}})["error"]["message"],
            "no split split_x_0_r");

  auto zoomed = mutate("pane.zoom", {{"pane", right}});
  ASSERT_EQ(zoomed["ok"], true) << zoomed.dump();
  EXPECT_EQ(zoomed["result"]["value"]["zoomed"], true);
  auto unzoomed = mutate("pane.zoom", {{"pane", right}, {"enabled", false}});
  EXPECT_EQ(unzoomed["result"]["value"]["zoomed"], false);

  auto focused = mutate("pane.focus", {{"pane", left}});
  EXPECT_EQ(focused["result"]["value"]["focused"], true);
  auto moved = mutate("pane.focus_direction", {{"pane", left}, {"direction", "right"}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(moved["result"]["value"]["id"], right);
  EXPECT_EQ(mutate("pane.focus_direction", {{"pane", left}, {"direction", "sideways"}})["error"]["message"],
            "direction is left, right, up or down");
  // tmux would wrap around to the right-hand pane; at the edge the focus stays.
  auto edge = mutate("pane.focus_direction", {{"pane", left}, {"direction", "left"}});
  ASSERT_EQ(edge["ok"], true) << edge.dump();
  EXPECT_EQ(edge["result"]["value"]["id"], left);

  auto named = mutate("tab.rename", {{"tab", "tab" + right.substr(4)}, {"name", "server"}});
  ASSERT_EQ(named["ok"], true) << named.dump();
  EXPECT_EQ(named["result"]["value"]["name"], "server");
  auto unnamed = mutate("tab.rename", {{"tab", "tab" + right.substr(4)}});
  EXPECT_TRUE(unnamed["result"]["value"]["name"].is_null());

  EXPECT_EQ(mutate("pane.close", {{"terminal", "term" + right.substr(4)}})["result"]["value"], json::object());
  auto gone = mutate("pane.focus", {{"pane", right}});
  EXPECT_EQ(gone["error"]["code"], "selector.not_found");
  EXPECT_EQ(gone["error"]["message"], "no pane " + right);
  // A single pane has nothing beside it: it is answered itself.
  for (const char* direction : {"left", "right", "up", "down"}) {
    auto nowhere = mutate("pane.focus_direction", {{"pane", left}, {"direction", direction}});
    ASSERT_EQ(nowhere["ok"], true) << direction << nowhere.dump();
    EXPECT_EQ(nowhere["result"]["value"]["id"], left) << direction;
  }
}

TEST(TerminalService, CreatingTerminals) {
  Service s;
  Client c(s.socket);
  int n = 0;
  auto mutate = [&](const std::string& op, json params) {
    return c.exchange({{"id", ++n}, {"operation", op}, {"idempotency_key", "c" + std::to_string(n)}, {"params", params}});
  };
  auto snap = ok_result(c.exchange({{"id", 0}, {"operation", "session.snapshot"}}));
  std::string first = snap["terminals"][0]["id"];

  // A split at a quarter: the new pane on the right gets three quarters.
  auto split = mutate("pane.split", {{"terminal", first}, {"direction", "right"}, {"ratio", 0.25}});
  ASSERT_EQ(split["ok"], true) << split.dump();
  auto created = split["result"]["value"];
  EXPECT_EQ(created["kind"], "terminal");
  EXPECT_EQ(created["pane_id"].get<std::string>().substr(4), created["terminal_id"].get<std::string>().substr(4));
  auto widths = s.tmux.must(Cmd("list-panes").args({"-t", "main", "-F", "#{pane_width}"}));
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_EQ(widths[1], "60");  // "-l 75%" of 80 columns
  EXPECT_EQ(widths[0], "19");

  EXPECT_EQ(mutate("pane.split", {{"terminal", first}})["error"]["message"], "direction is required");
  EXPECT_EQ(mutate("pane.split", {{"terminal", first}, {"direction", "across"}})["error"]["message"],
            "direction \"across\" is not left, right, up or down");
  EXPECT_EQ(mutate("pane.split", {{"terminal", first}, {"direction", "up"}, {"viewport_width", 0}})["error"]["code"],
            "operation.unsupported");

  // A new workspace with a name, size, start folder and program.
  fs::path folder = s.tmux.dir() / "a#b";
  fs::create_directories(folder);
  auto ws = mutate("workspace.create", {{"name", "Build"}, {"cols", 90}, {"rows", 20}, {"cwd", folder.string()},
                                        {"argv", {"sh", "-c", "sleep 30"}}});
  ASSERT_EQ(ws["ok"], true) << ws.dump();
  std::string wsId = ws["result"]["value"]["workspace_id"];
  auto after = ok_result(c.exchange({{"id", ++n}, {"operation", "session.snapshot"}}));
  bool found = false;
  for (const auto& w : after["workspaces"]) {
    if (w["id"] == wsId) {
      found = true;
      EXPECT_EQ(w["name"], "Build");
      EXPECT_EQ(w["focused"], true);
    }
  }
  EXPECT_TRUE(found);
  std::string term = ws["result"]["value"]["terminal_id"];
  // tmux tells a pane's folder from its foreground process, which it cannot
  // see for the first moments of the new program: ask until it can.
  json created_terminal;
  ombrel::testing::eventually([&] {
    auto now = ok_result(c.exchange({{"id", ++n}, {"operation", "session.snapshot"}}));
    for (const auto& t : now["terminals"])
      if (t["id"] == term) created_terminal = t;
    return !created_terminal.is_null() && created_terminal["cwd"] != "";
  });
  ASSERT_FALSE(created_terminal.is_null());
  EXPECT_EQ(created_terminal["cols"], 90);
  EXPECT_EQ(created_terminal["rows"], 20);
  EXPECT_EQ(created_terminal["cwd"], folder.string());
  EXPECT_EQ(mutate("workspace.create", {{"initial_content", "empty"}})["error"]["message"],
            "empty workspaces isn't available with the built-in terminals (tmux)");

  // A refused size creates nothing.
  auto windowsBefore = s.tmux.must(Cmd("list-windows").args({"-a"})).size();
  auto refused = mutate("screen.create", {{"workspace", wsId}, {"cols", 80}});
  EXPECT_EQ(refused["error"]["message"], "cols and rows go together, each 1-1000");
  EXPECT_EQ(s.tmux.must(Cmd("list-windows").args({"-a"})).size(), windowsBefore);
  auto screen = mutate("screen.create", {{"workspace", wsId}, {"name", "logs"}});
  ASSERT_EQ(screen["ok"], true) << screen.dump();
  EXPECT_EQ(screen["result"]["value"]["workspace_id"], wsId);
  EXPECT_EQ(s.tmux.must(Cmd("list-windows").args({"-a"})).size(), windowsBefore + 1);

  // pane.run keeps the pane after its program ends and names its tab. The
  // option is set once the pane exists, so the program must outlive that step.
  auto run = mutate("pane.run", {{"terminal", first}, {"argv", {"sh", "-c", "sleep 1"}}, {"on_exit", "keep"}, {"name", "job"}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  std::string pane = run["result"]["value"]["pane_id"];
  std::string number = pane.substr(pane.rfind('_') + 1);
  EXPECT_EQ(s.tmux.must(Cmd("show-options").args({"-p", "-v", "-t", "%" + number, "remain-on-exit"})), (control::Lines{"on"}));
  EXPECT_EQ(s.tmux.must(Cmd("show-options").args({"-p", "-v", "-t", "%" + number, "@ombrel_tab_name"})), (control::Lines{"job"}));
}

TEST(TerminalService, ViewerSizing) {
  Service s;
  Client c(s.socket);
  auto snap = ok_result(c.exchange({{"id", 0}, {"operation", "session.snapshot"}}));
  std::string term = snap["terminals"][0]["id"];
  for (json bad : {json{{"cols", 80}}, json{{"cols", 0}, {"rows", 5}}, json{{"cols", 1001}, {"rows", 5}},
                   json{{"cols", "80"}, {"rows", 5}}}) {
    bad["terminal"] = term;
    auto r = c.exchange({{"id", 1}, {"operation", "ombrel.terminal.size.set"}, {"params", bad}});
    EXPECT_EQ(r["error"]["message"], "cols and rows go together, each 1-1000") << bad.dump();
  }
  auto fixed = ok_result(c.exchange({{"id", 2}, {"operation", "ombrel.terminal.size.set"},
                                    {"params", {{"terminal", term}, {"cols", 100}, {"rows", 30}}}}));
  EXPECT_EQ(fixed, (json{{"terminal", term}, {"cols", 100}, {"rows", 30}, {"policy", "fixed"}}));
  EXPECT_EQ(s.tmux.must(Cmd("show-options").args({"-w", "-v", "-t", "main", "window-size"})), (control::Lines{"manual"}));
  auto released = ok_result(c.exchange({{"id", 3}, {"operation", "ombrel.terminal.size.set"},
                                       {"params", {{"terminal", term}, {"cols", nullptr}, {"rows", nullptr}}}}));
  EXPECT_TRUE(released["policy"].is_null());
  auto lease = c.exchange({{"id", 4}, {"operation", "terminal.viewer.resize"}, {"params", {{"attachment_lease", "nope"}}}});
  EXPECT_EQ(lease["error"]["message"], "no attachment lease nope");
}

TEST(TerminalService, LineLimit) {
  Service s;
  {
    Client c(s.socket);
    // Exactly 16 MiB with its line feed: read, and answered (as a request without an operation).
    std::string line = "{\"pad\":\"" + std::string(server::kMaxLine - 11, 'x') + "\"}\n";
    ASSERT_EQ(line.size(), server::kMaxLine);
    c.send_raw(line);
    auto r = c.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["message"], "operation is required");
  }
  {
    Client c(s.socket);
    std::string line = "{\"pad\":\"" + std::string(server::kMaxLine - 10, 'x') + "\"}\n";
    try {
      c.send_raw(line);
    } catch (const std::exception&) {
      // the service may close before it has read everything
    }
    EXPECT_FALSE(c.recv());  // ended without a reply
  }
}

TEST(TerminalService, RecordsKeepTheLatest2048) {
  boost::asio::io_context io;
  auto dir = mux_test::make_temp_dir("records");
  server::Config config;
  config.store_path = dir / "state.json";
  auto [tx, rx] = chan::make_channel<control::Notice>(io.get_executor());
  server::Core core(io.get_executor(), config, tx);
  for (int i = 0; i < 2049; ++i) core.remember("pane.close", "k" + std::to_string(i), json{{"i", i}});
  EXPECT_FALSE(core.replayed("pane.close", "k0"));
  EXPECT_TRUE(core.replayed("pane.close", "k1"));
  EXPECT_TRUE(core.replayed("pane.close", "k2048"));
  EXPECT_FALSE(core.replayed("pane.rename", "k5"));  // another operation is independent
  core.remember("pane.close", "k1", json{{"i", "again"}});  // replacing keeps its place
  EXPECT_EQ((*core.replayed("pane.close", "k1"))["i"], "again");
  EXPECT_EQ(server::session_id_for("main"), "session_main");
  EXPECT_EQ(server::session_id_for("my-main.1"), "session_mymain1");
  EXPECT_EQ(server::random_hex(16).size(), 32u);
  fs::remove_all(dir);
}

TEST(TerminalService, PipelinedLargeResponsesAllArrive) {
  Service s;
  Client c(s.socket);
  // A projection of about 4 MiB.
  json params{{"frontend_projection", "big"}, {"frontend_id", "quest"}, {"window_id", "w1"},
              {"generation", "g"}, {"projection", std::string(4 * 1024 * 1024, 'p')}};
  auto put = c.exchange({{"id", 0}, {"operation", "frontend_projection.put"}, {"idempotency_key", "big"}, {"params", params}});
  ASSERT_EQ(put["ok"], true) << put.dump().substr(0, 300);
  // Twenty requests in one write, read as they come: every one is answered,
  // far beyond what the connection may hold unsent.
  std::string burst;
  for (int i = 1; i <= 20; ++i)
    burst += json{{"id", i}, {"operation", "frontend_projection.get"}, {"params", {{"frontend_projection", "big"}}}}.dump() + "\n";
  c.send_raw(burst);
  for (int i = 1; i <= 20; ++i) {
    auto reply = c.recv();
    ASSERT_TRUE(reply) << "response " << i << " missing";
    EXPECT_EQ((*reply)["id"], i);
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_EQ((*reply)["result"]["projection"].get<std::string>().size(), 4u * 1024 * 1024);
  }
}

TEST(TerminalService, ShutdownPublishesDeletionsBeforeItsReplyAndANewPaneFollows) {
  Service s;
  Client c(s.socket);
  auto before = c.exchange({{"id", 0}, {"operation", "session.snapshot"}});
  ASSERT_FALSE(before["result"]["workspaces"].empty()) << before.dump();
  auto opened = c.exchange({{"id", 1}, {"operation", "session.events"}, {"params", {{"stream_id", "ev"}}}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  c.send({{"id", 2}, {"operation", "session.shutdown"}, {"idempotency_key", "down"}});
  // The deletions were published before the reply: their revision is at
  // most the one the reply reports.
  std::optional<json> reply;
  std::optional<std::uint64_t> deletedAt;
  while (!(reply && deletedAt)) {
    auto m = c.recv();
    ASSERT_TRUE(m) << "reply " << reply.has_value() << ", deletions " << deletedAt.has_value();
    if ((*m)["type"] == "response" && (*m)["id"] == 2) reply = m;
    if ((*m)["type"] == "stream_item" && !deletedAt)
      for (const auto& ch : (*m)["item"].value("changes", json::array()))
        if (ch["kind"] == "delete") deletedAt = std::stoull((*m)["item"]["revision"].get<std::string>());
  }
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_LE(*deletedAt, std::stoull((*reply)["result"]["revision"].get<std::string>()));
  // The server has gone; a pane made right away starts a fresh one.
  auto created = c.request({{"id", 3}, {"operation", "pane.create"}, {"idempotency_key", "again"}, {"params", json::object()}});
  EXPECT_EQ(created["ok"], true) << created.dump();
  // Its first session is named as the service was set up, not numbered by tmux.
  EXPECT_EQ(s.tmux.must(Cmd("list-sessions").args({"-F", "#{session_name}"})), (control::Lines{"main"}));
}
