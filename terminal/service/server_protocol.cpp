/*
 * Serves JSON requests, one object per line, from a local stream socket or from a caller inside
 * the process. Both kinds of connection feed the same dispatcher, which handles one request at a
 * time for each connection, while waits and event streams run as tasks beside it. Replies and
 * stream items go through a shared outgoing queue, drained to the socket by a writer or handed
 * straight to the in-process callback. Mutations pass under one lock of the core, where an
 * idempotency key lets a repeated request get its recorded result. Ending a connection stops its
 * streams and waits first and then closes the queue, which other tasks may still hold.
 */
#include "terminal/service/server_protocol.hpp"

#include "common/json_reading.hpp"

#include <boost/uuid/detail/sha1.hpp>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <variant>

#include "platform/peer_credentials.hpp"
#include "terminal/service/render_views.hpp"
#include "terminal/service/terminal_ops.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::server {

using nlohmann::json;

// Index 0 of the outcome is a result and index 1 an error. The request's id is echoed so that a
// client with several requests open can match replies that arrive out of order, as those of waits
// can.
json response(const json& id, const ops::Value& outcome) {
  json r{{"protocol", kProtocol}, {"type", "response"}, {"id", id}};
  if (outcome.index() == 0) {
    r["ok"] = true;
    r["result"] = std::get<0>(outcome);
  } else {
    const auto& e = std::get<1>(outcome);
    r["ok"] = false;
    r["error"] = json{{"code", e.code}, {"message", e.message}, {"retryable", false}};
  }
  return r;
}

json stream_item(const std::string& streamId, json item) {
  return json{{"protocol", kProtocol}, {"type", "stream_item"}, {"stream_id", streamId}, {"item", std::move(item)}};
}

json stream_end(const std::string& streamId, const std::string& reason) {
  return json{{"protocol", kProtocol}, {"type", "stream_end"}, {"stream_id", streamId}, {"reason", reason}};
}

// Stricter than the library's own ==, for which 1 equals 1.0: here an integer never equals a
// floating-point number, at any depth. The sign type of an integer makes no difference.
bool same_params(const json& a, const json& b) {
  bool aInt = a.is_number_integer(), bInt = b.is_number_integer();  // unsigned counts as integer
  // Has to come before the comparison of types below, because the library gives signed and
  // unsigned integers different types and an equal pair such as 5 and 5 could fail there.
  if (a.is_number() && b.is_number()) {
    if (aInt != bInt) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each member of a in b is enough to show that b has no further
    // ones.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      if (o == b.end() || !same_params(it.value(), *o)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_params(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

// A canonical text in which equal parameters (in the sense above) agree:
// members sorted, integers and other numbers written apart.
void canonical(const json& v, std::string& out) {
  // For example {"b":1,"a":1.0} becomes {"a":f0x1p+0,"b":i1,}. The trailing commas are harmless,
  // since the text is only hashed and never parsed.
  if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps members sorted
      // Dumping the key quotes and escapes it, so a key that contains a colon or brace can't pass
      // for structure.
      out += json(it.key()).dump();
      out += ':';
      canonical(it.value(), out);
      out += ',';
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (const auto& e : v) {
      canonical(e, out);
      out += ',';
    }
    out += ']';
  } else if (v.is_number_integer()) {
    out += 'i';
    out += v.dump();
  } else if (v.is_number_float()) {
    char buf[40];
    // %a writes the exact binary value, so two doubles that differ only in the last bit still get
    // different texts. The longest finite value takes about 25 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "f%a", v.get<double>());
    out += buf;
  } else {
    // Strings keep their quotes, so the string "i1" and the integer 1 stay apart. The replace
    // handler puts a substitute character for invalid UTF-8, where the default one would throw.
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string params_digest(const json& params) {
  std::string text;
  canonical(params, text);
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  // Eight hex digits and the terminating zero. The padding in %08x keeps each element at a fixed
  // width, so that neighbouring elements can't run together ambiguously.
  char buf[9];
  std::string out;
  for (auto word : digest) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(word));
    out += buf;
  }
  return out;
}

namespace {

using Socket = asio::local::stream_protocol::socket;

// The connection's outgoing queue, drained by its writer.
struct Outgoing {
  explicit Outgoing(asio::any_io_executor ex) : signal(ex), drained(ex) {}
  std::deque<std::string> lines;
  // Sum of the queued lines, newlines included. The line being written has already been taken off,
  // so it isn't counted.
  std::size_t bytes = 0;
  bool closed = false;    // no more messages will come
  bool overflow = false;  // the client stopped reading
  Signal signal;
  Signal drained;       // the writer sent a line or ended
  bool ended = false;   // the writer has ended
  // Points into the frame of the socket's connection, which clears it before it returns, because
  // wait tasks and viewers can hold this queue longer than the socket lives. Null for a connection
  // inside the process.
  Socket* socket = nullptr;
  // A connection inside the process takes each message as it is.
  LocalConnection::Deliver deliver;

  // False tells the sender that nothing will be delivered any more, and event streams end on it.
  // The in-process path bypasses the queue, so neither the byte limit nor the writer plays a part
  // there.
  bool push(const json& value) {
    if (closed || overflow) return false;
    if (deliver) {
      deliver(value);
      return true;
    }
    std::string line;
    try {
      // dump() throws on invalid UTF-8. Only this message is lost: the caller gets true and its
      // stream goes on.
      line = value.dump();
    } catch (const json::exception&) {
      return true;  // a value that cannot be written is skipped
    }
    line += '\n';
    bytes += line.size();
    lines.push_back(std::move(line));
    if (bytes > kMaxOutgoing) {
      // The client has stopped reading: drop what is queued and end the connection.
      overflow = true;
      lines.clear();
      bytes = 0;
      if (socket) {
        boost::system::error_code ec;
        // Shutting down both directions makes the pending read and write finish, which lets the
        // reading loop and the writer reach their ends.
        socket->shutdown(asio::socket_base::shutdown_both, ec);
      }
    }
    signal.notify();
    return true;
  }
  // Lines already queued are kept: the writer sends them before it looks at this flag. Only later
  // pushes are turned away.
  void close() {
    closed = true;
    signal.notify();
  }
};

asio::awaitable<void> writer(Socket& socket, std::shared_ptr<Outgoing> out, std::shared_ptr<bool> finished) {
  bool failed = false;
  for (;;) {
    while (!out->lines.empty() && !failed) {
      // Moved into a local because the buffer must stay valid until the write completes, and an
      // overflow during that time clears the deque. The byte count is lowered before the write for
      // the same reason: clearing sets it to zero, and a later subtraction would wrap around.
      std::string line = std::move(out->lines.front());
      out->lines.pop_front();
      out->bytes -= line.size();
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      if (ec) failed = true;
      out->drained.notify();
    }
    if (failed || out->overflow) {
      out->lines.clear();
      out->bytes = 0;
    }
    // Reached only with an empty queue, so a normal close loses no reply.
    if (out->closed || failed || out->overflow) break;
    co_await out->signal.wait();
  }
  boost::system::error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  *finished = true;
  out->ended = true;
  // Two kinds of waiter depend on the end of the writer: the connection waits on signal for the
  // finished flag, and paused request handling waits on drained.
  out->signal.notify();
  out->drained.notify();
}

// Waits while the client has more than kPauseRequests unsent.
asio::awaitable<void> wait_for_room(Outgoing& out) {
  while (out.bytes > kPauseRequests && !out.ended && !out.overflow) co_await out.drained.wait();
}

struct StreamTask {
  std::shared_ptr<bool> stop;
  std::shared_ptr<Broadcast<Core::Event>::Receiver> receiver;
  // The flag comes first, so that the task finds it set when the poke gets it out of recv. The
  // flag alone would not resume a suspended task.
  void abort() {
    *stop = true;
    receiver->poke();
  }
};

struct Connection {
  std::uint64_t number = 0;
  std::shared_ptr<Outgoing> outgoing;
  // Event streams by stream id. An id is held either here or in attachments, never in both,
  // because both opening operations refuse an id found in either map.
  std::map<std::string, StreamTask> streams;
  std::map<std::string, std::pair<std::uint32_t, std::string>> leases;  // lease -> (pane, stream id)
  std::map<std::string, std::uint32_t> attachments;                      // stream id -> pane
  // request key -> cancel flag of a running wait, shared with the wait tasks
  std::shared_ptr<std::map<std::string, std::shared_ptr<bool>>> waits_alive =
      std::make_shared<std::map<std::string, std::shared_ptr<bool>>>();
  // A short name for the map above. It is initialized from waits_alive and so has to be declared
  // after it.
  std::map<std::string, std::shared_ptr<bool>>& waits = *waits_alive;
};

// Terminal operations first, then the rest of the table.
asio::awaitable<ops::Value> run_operation(std::shared_ptr<Core> core, const std::string& name, const json& params,
                                          std::shared_ptr<bool> canceled = nullptr) {
  // An empty result means that the name isn't a terminal operation, and the general table gets it.
  // Name and params are references, so the caller must keep them alive until this has been awaited
  // to its end.
  if (auto v = co_await ops::terminal_operation(core, name, params, canceled)) co_return std::move(*v);
  co_return co_await ops::operation(core, name, params);
}

// Sends the snapshot, then the events newer than it. Runs detached, hence the parameters by value.
// The receiver was subscribed before the snapshot was taken, so an event may be in both: with a
// snapshot at revision 12, a queued event 12 is skipped and 13 is sent.
asio::awaitable<void> open_events(std::string sid, json snapshot, std::uint64_t revision,
                                  std::shared_ptr<Broadcast<Core::Event>::Receiver> receiver,
                                  std::shared_ptr<Core> core, std::shared_ptr<Outgoing> out,
                                  std::shared_ptr<bool> stop) {
  if (!out->push(stream_item(sid, json{{"kind", "snapshot"},
                                       {"reset_reason", "initial"},
                                       {"cursor", core->cursor(revision)},
                                       {"snapshot", std::move(snapshot)}}))) {
    co_return;
  }
  std::uint64_t last = revision;
  while (!*stop) {
    auto [status, message] = co_await receiver->recv();
    // The stream may have been canceled while recv was suspended. Its end has then been announced
    // already, so nothing more may be sent under this id.
    if (*stop) break;
    if (status == Broadcast<Core::Event>::Status::message) {
      if (message->first <= last) continue;
      last = message->first;
      if (!out->push(stream_item(sid, std::move(message->second)))) co_return;
    } else if (status == Broadcast<Core::Event>::Status::lagged) {
      // Some events were dropped for this receiver, so the stream can't continue from the last
      // one. A fresh snapshot replaces them, and events up to its revision are skipped from then
      // on.
      json snap;
      std::uint64_t current;
      {
        // Snapshot and revision are read under one lock, so that the cursor sent belongs to
        // exactly this state.
        auto guard = co_await core->state_lock.lock();
        snap = core->snapshot(core->state);
        current = core->state.revision;
      }
      if (*stop) break;
      if (!out->push(stream_item(sid, json{{"kind", "snapshot"},
                                           {"reset_reason", "gap"},
                                           {"cursor", core->cursor(current)},
                                           {"snapshot", std::move(snap)}}))) {
        co_return;
      }
      last = current;
    } else {
      out->push(stream_end(sid, "closed"));
      co_return;
    }
  }
}

// Looks for U+0000 to U+001F and U+007F to U+009F. The key is decoded first because bytes in the
// upper range also occur inside ordinary characters: "À" is C3 80 in UTF-8, and a scan of bytes
// would take the 80 for a control character.
bool has_control_character(std::string_view key) {
  std::string text = pelk_tmux::text::lossy_utf8(key);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = pelk_tmux::text::next_code_point(text, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// Runs a mutation, at most once for a key whose success is recorded. The answer for a keyed call
// wraps the operation's value with generation, revision and a replayed flag; without a key the
// plain outcome of run is returned.
asio::awaitable<ops::Value> keyed_mutation(std::shared_ptr<Core> core, std::string name,
                                           std::optional<std::string> key, std::function<std::string()> digest,
                                           std::function<asio::awaitable<ops::Value>()> run) {
  // Held until the function returns, across the run. Two requests with the same key therefore
  // can't both find no record: the second waits and then meets the record of the first.
  auto guard = co_await core->mutation_lock.lock();
  if (!key) {
    // Only for supported names. An unsupported one goes on to run, so the client gets the
    // operation's own answer and not a complaint about the key.
    if (ops::is_supported(name)) co_return ops::OpError::invalid("mutations require an idempotency_key");
    co_return co_await run();
  }
  // The limit is 128 bytes, not characters.
  if (key->empty() || key->size() > 128 || has_control_character(*key))
    co_return ops::OpError::invalid("invalid idempotency_key");
  // The digest is taken only when a record is there to compare with, or
  // once the mutation is done: not in the way of the mutation itself.
  if (auto record = core->replayed(name, *key)) {
    // The same key with other parameters is refused, since replaying would hand back the result of
    // a different request.
    if ((*record)["params_digest"] != digest())
      co_return ops::OpError{"this key was used with different parameters", "idempotency.conflict"};
    json result = (*record)["result"];
    result["replayed"] = true;
    co_return result;
  }
  auto value = co_await run();
  // A failure isn't recorded, so the client can try again with the same key and the operation
  // really runs again.
  if (ops::failed(value)) co_return value;
  std::uint64_t revision;
  {
    // Taken after the run, so the revision covers what the mutation changed in the state. The
    // order is mutation lock first, then state lock.
    auto stateGuard = co_await core->state_lock.lock();
    revision = core->state.revision;
  }
  json result{{"value", std::get<0>(value)},
              {"generation", core->generation()},
              {"revision", std::to_string(revision)},
              {"replayed", false}};
  // Recorded with replayed set to false; the replay path above sets it to true in its own copy.
  core->remember(name, *key, json{{"params_digest", digest()}, {"result", result}});
  co_return result;
}

namespace {

asio::awaitable<void> dispatch(json request, std::shared_ptr<Core> core, Connection& conn) {
  // Valid JSON of another kind, such as a bare number, is treated as an empty request: its id is
  // null and its operation name empty. Members of the wrong type are likewise taken as absent.
  if (!request.is_object()) request = json::object();
  json id = request.contains("id") ? request["id"] : json(nullptr);
  std::string name;
  if (auto o = request.find("operation"); o != request.end() && o->is_string()) name = o->get<std::string>();
  json params = json::object();
  if (auto p = request.find("params"); p != request.end() && p->is_object()) params = *p;
  std::optional<std::string> key;
  if (auto k = request.find("idempotency_key"); k != request.end() && k->is_string()) key = k->get<std::string>();
  auto& out = *conn.outgoing;

  if (name == "stream.cancel") {
    std::string sid = ops::str_param(params, "stream_id").value_or("");
    bool held = false;
    if (auto it = conn.streams.find(sid); it != conn.streams.end()) {
      // The events task stops without a closing message of its own, so the stream_end below is the
      // only one the client gets.
      it->second.abort();
      conn.streams.erase(it);
      held = true;
    }
    if (auto it = conn.attachments.find(sid); it != conn.attachments.end()) {
      unsubscribe(*core, it->second, conn.number, sid);
      conn.attachments.erase(it);
      // Leases are keyed by lease, so those of this stream have to be searched by their stream id.
      // Afterwards a resize with such a lease is answered as not found.
      std::erase_if(conn.leases, [&](const auto& l) { return l.second.second == sid; });
      held = true;
    }
    if (!held) {
      out.push(response(id, ops::OpError::not_found("stream", sid)));
      co_return;
    }
    out.push(response(id, json::object()));
    out.push(stream_end(sid, "canceled"));
    co_return;
  }
  if (name == "terminal.viewer.resize" || name == "terminal.viewer.release") {
    // Leases come from terminal.attach; a lease of another connection is unknown here.
    std::string lease = ops::str_param(params, "attachment_lease").value_or("");
    auto it = conn.leases.find(lease);
    if (it == conn.leases.end()) {
      out.push(response(id, ops::OpError::not_found("attachment lease", lease)));
      co_return;
    }
    if (name == "terminal.viewer.release") {
      out.push(response(id, json{{"outcome", "applied"}}));
      co_return;
    }
    auto size = ops::size_params(params);
    if (size.index() == 1) {
      out.push(response(id, std::get<1>(size)));
      co_return;
    }
    // Reading the parameters can succeed without yielding a size. That isn't enough here, where
    // both numbers are needed.
    if (!std::get<0>(size)) {
      out.push(response(id, ops::OpError::invalid("cols and rows are required")));
      co_return;
    }
    auto [cols, rows] = *std::get<0>(size);
    auto resized = co_await ops::resize(*core, it->second.first, cols, rows);
    if (resized.index() == 1) {
      out.push(response(id, std::get<1>(resized)));
      co_return;
    }
    // The reply carries the size that resize returned, which need not be the one requested.
    auto [c, r] = std::get<0>(resized);
    out.push(response(id, json{{"accepted", true}, {"outcome", "applied"}, {"size", {{"cols", c}, {"rows", r}}}}));
    co_return;
  }
  if (name == "request.cancel") {
    std::string rid = ops::str_param(params, "request_id").value_or("");
    bool found = false;
    // Setting the flag tells the wait task to drop its answer. If the wait has already replied,
    // its entry is gone and the client gets canceled false.
    if (auto it = conn.waits.find(rid); it != conn.waits.end()) {
      *it->second = true;
      conn.waits.erase(it);
      found = true;
    }
    out.push(response(id, json{{"canceled", found}}));
    co_return;
  }
  if (name == "terminal.wait" || name == "terminal.wait_exit") {
    // Waits run beside the connection; a canceled one answers nothing.
    std::string key = id.is_string() ? id.get<std::string>() : id.dump();
    auto canceled = std::make_shared<bool>(false);
    conn.waits[key] = canceled;
    auto waits = conn.waits_alive;
    auto queue = conn.outgoing;
    // The task can outlive both this call and the connection. It therefore captures copies, and
    // shares the map of waits and the queue instead of referring to the connection.
    asio::co_spawn(
        core->executor(),
        [core, name, params, id, key, canceled, waits, queue]() -> asio::awaitable<void> {
          auto value = co_await run_operation(core, name, params, canceled);
          if (*canceled || queue->closed) co_return;
          // A later wait with the same id replaces the entry. Comparing the flags keeps the
          // earlier task from removing the entry of the later one, which could then no longer be
          // canceled.
          if (auto it = waits->find(key); it != waits->end() && it->second == canceled) waits->erase(it);
          queue->push(response(id, value));
        },
        asio::detached);
    co_return;
  }
  if (name == "terminal.attach") {
    auto sid = ops::str_param(params, "stream_id");
    if (!sid) {
      out.push(response(id, ops::OpError::invalid("stream_id is required")));
      co_return;
    }
    // Requests of a connection are handled one after another, so the id can't be taken by another
    // request during the attach below.
    if (conn.streams.count(*sid) || conn.attachments.count(*sid)) {
      out.push(response(id, ops::OpError::invalid("that stream_id is already open")));
      co_return;
    }
    auto attached = co_await ops::attach(*core, params);
    if (attached.index() == 1) {
      out.push(response(id, std::get<1>(attached)));
      co_return;
    }
    auto& a = std::get<0>(attached);
    conn.attachments[*sid] = a.pane;
    conn.leases[a.lease] = {a.pane, *sid};
    // Sent before the viewer is subscribed, so the client knows the stream id and lease before the
    // first item arrives.
    out.push(response(id, json{{"stream_id", *sid}, {"attachment_lease", a.lease}}));
    auto queue = conn.outgoing;
    Subscriber viewer;
    viewer.stream_id = *sid;
    viewer.connection = conn.number;
    // The viewer holds the queue itself, not the connection. Once the connection has ended, push
    // returns false and the closed check below returns true.
    viewer.send = [queue](json item) { return queue->push(item); };
    viewer.closed = [queue] { return queue->closed || queue->overflow; };
    subscribe(*core, a.pane, a.terminal_id, std::move(viewer));
    co_return;
  }
  if (name == "session.events") {
    auto sid = ops::str_param(params, "stream_id");
    if (!sid) {
      out.push(response(id, ops::OpError::invalid("stream_id is required")));
      co_return;
    }
    if (conn.streams.count(*sid) || conn.attachments.count(*sid)) {
      out.push(response(id, ops::OpError::invalid("that stream_id is already open")));
      co_return;
    }
    // Subscribed before the snapshot is taken: the other way round, an event that fell between the
    // two would be lost. Duplicates are dropped by revision in the stream task.
    auto receiver = core->events.subscribe(core->executor());
    json snap;
    std::uint64_t revision;
    {
      auto guard = co_await core->state_lock.lock();
      snap = core->snapshot(core->state);
      revision = core->state.revision;
    }
    out.push(response(id, json{{"stream_id", *sid}, {"cursor", core->cursor(revision)}}));
    StreamTask task{std::make_shared<bool>(false), receiver};
    conn.streams.emplace(*sid, task);
    // Started only after the reply is queued, so the snapshot follows the response that names the
    // stream.
    asio::co_spawn(core->executor(),
                   open_events(*sid, std::move(snap), revision, receiver, core, conn.outgoing, task.stop),
                   asio::detached);
    co_return;
  }
  // Operations that change nothing need no key and don't wait for the mutation lock, so a long
  // mutation doesn't hold them up there.
  if (!ops::is_mutation(name)) {
    auto value = co_await run_operation(core, name, params);
    out.push(response(id, value));
    co_return;
  }

  // The lambdas may capture by reference because the call is awaited here, while this frame with
  // its params stays alive.
  auto value = co_await keyed_mutation(
      core, name, key, [&] { return params_digest(params); }, [&] { return run_operation(core, name, params); });
  out.push(response(id, value));
}

// What a connection leaves when it ends: its streams, attachments, leases
// and waits; its outgoing queue is closed.
void end_connection(Connection& conn, Core& core) {
  // Tasks are told to stop before their entries go, since the entry holds the flag and receiver
  // needed to reach them. The queue closes last; a wait that finishes later sees its flag or the
  // closed queue and sends nothing.
  for (auto& [sid, task] : conn.streams) task.abort();
  conn.streams.clear();
  for (const auto& [sid, pane] : conn.attachments) unsubscribe(core, pane, conn.number, sid);
  conn.attachments.clear();
  conn.leases.clear();
  for (auto& [key, canceled] : conn.waits) *canceled = true;
  conn.waits.clear();
  conn.outgoing->close();
}

}  // namespace

asio::awaitable<void> connection(Socket socket, std::shared_ptr<Core> core) {
  // A peer whose user can't be determined is refused as well. This happens before the connection
  // takes a number or starts a writer.
  auto uid = ombrel::platform::unixPeerUid(socket.native_handle());
  if (!uid || *uid != ::geteuid()) co_return;  // a peer of another user is refused

  Connection conn;
  conn.number = core->next_connection();
  conn.outgoing = std::make_shared<Outgoing>(core->executor());
  conn.outgoing->socket = &socket;
  auto writerDone = std::make_shared<bool>(false);
  asio::co_spawn(core->executor(), writer(socket, conn.outgoing, writerDone), asio::detached);

  std::string line;
  std::vector<char> buf(8192);
  bool reading = true;
  while (reading) {
    // Handle every complete line already buffered.
    std::size_t nl;
    while ((nl = line.find('\n')) != std::string::npos) {
      // While the client leaves too much unread, no further request is handled, so replies don't
      // pile up for a client that sends without reading.
      co_await wait_for_room(*conn.outgoing);
      std::string one = line.substr(0, nl + 1);
      line.erase(0, nl + 1);
      json request = ombrel::readJsonOrDiscarded(one);
      if (request.is_discarded()) {
        // The id can't be known from unreadable text, so it is null. The connection stays open for
        // the next line.
        conn.outgoing->push(response(nullptr, ops::OpError::invalid("each request is one JSON object per line")));
      } else {
        co_await dispatch(std::move(request), core, conn);
      }
    }
    // What remains here has no newline yet: it is one unfinished line.
    if (line.size() > kMaxLine) break;
    co_await wait_for_room(*conn.outgoing);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::size_t before = line.size();
      line.append(buf.data(), n);
      // The text before the new bytes has no newline, so the search starts at them. With 10 bytes
      // held and "ab\ncd" arriving, the newline is at 12 and the first line is 13 bytes long; only
      // that length is held against the cap.
      auto nlPos = line.find('\n', before);
      std::size_t lineLength = nlPos == std::string::npos ? line.size() : nlPos + 1;
      if (lineLength > kMaxLine) break;  // over the cap: end without a reply
    }
    if (ec) {
      // A last request without a newline is still handled when the client closes its sending side.
      // On other errors the partial line is dropped.
      if (ec == asio::error::eof && !line.empty() && line.size() <= kMaxLine) {
        json request = ombrel::readJsonOrDiscarded(line);
        if (request.is_discarded()) {
          conn.outgoing->push(response(nullptr, ops::OpError::invalid("each request is one JSON object per line")));
        } else {
          co_await dispatch(std::move(request), core, conn);
        }
      }
      reading = false;
    }
  }
  // Closes the queue, upon which the writer sends what is left and sets writerDone. The writer
  // uses the socket by reference and this frame owns it, so the frame must not end before that.
  end_connection(conn, *core);
  while (!*writerDone) co_await conn.outgoing->signal.wait();
  conn.outgoing->socket = nullptr;
}

namespace {

std::mutex servingLock;
// Cores by socket path. The pointers are weak, so an entry doesn't keep a core alive.
std::map<std::filesystem::path, std::weak_ptr<Core>> serving;

}  // namespace

// Shared by the caller, on whatever thread, and the task in the service. The flags, the queue and
// the signal pointer are accessed under the lock.
struct LocalConnection::State {
  std::mutex lock;
  std::deque<std::variant<json, LocalConnection::Call>> requests;
  bool closed = false;   // the caller ended the connection
  bool ended = false;    // the task has ended
  bool serving = false;  // the task runs: `executor` and `signal` may be used
  asio::any_io_executor executor;
  // Points to a local of the task's frame, so it is set only while the task runs.
  Signal* signal = nullptr;

  // Wakes the task (the caller holds `lock`): at once on a thread that runs
  // the service's io_context, else through a handler posted to it.
  static void wake(const std::shared_ptr<State>& state) {
    // Nothing is lost before the task runs: it looks at the queue before its first wait.
    if (!state->serving) return;
    if (auto* io = state->executor.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) {
      if (state->signal) state->signal->notify();
      return;
    }
    // The posted handler takes the lock itself, which can't deadlock because post never runs a
    // handler inside the call. It checks again, since the task may have ended in the meantime.
    asio::post(state->executor, [state] {
      std::lock_guard guard(state->lock);
      if (state->serving && state->signal) state->signal->notify();
    });
  }
  // Queues one request or call; false once the connection ended.
  static bool queue(const std::shared_ptr<State>& state, std::variant<json, LocalConnection::Call> request) {
    std::lock_guard guard(state->lock);
    if (state->closed || state->ended) return false;
    state->requests.push_back(std::move(request));
    wake(state);
    return true;
  }
};

namespace {

asio::awaitable<void> local_connection(std::shared_ptr<LocalConnection::State> state, std::shared_ptr<Core> core,
                                       LocalConnection::Deliver deliver) {
  Signal signal(core->executor());
  // Runs however the task ends, a runtime torn down included: from then on
  // nothing outside touches the runtime, and the caller learns of the end.
  struct Ending {
    // Declared after the signal and so destroyed before it: the pointer is cleared while the
    // signal still exists.
    LocalConnection::State& state;
    LocalConnection::Deliver& deliver;
    ~Ending() {
      {
        std::lock_guard guard(state.lock);
        state.serving = false;
        state.signal = nullptr;
        state.ended = true;
      }
      // Delivered outside the lock, so the callback may call send, which locks the same mutex and
      // now returns false.
      deliver(std::nullopt);
    }
  } ending{*state, deliver};
  {
    std::lock_guard guard(state->lock);
    state->signal = &signal;
    state->serving = true;
  }
  Connection conn;
  conn.number = core->next_connection();
  conn.outgoing = std::make_shared<Outgoing>(core->executor());
  conn.outgoing->deliver = deliver;
  for (;;) {
    std::optional<std::variant<json, LocalConnection::Call>> request;
    bool closed = false;
    {
      std::lock_guard guard(state->lock);
      if (!state->requests.empty()) {
        request = std::move(state->requests.front());
        state->requests.pop_front();
      }
      // Read together with the queue, but acted on only when no request was left. Requests queued
      // before close are therefore still carried out.
      closed = state->closed;
    }
    if (request) {
      if (auto* value = std::get_if<json>(&*request)) {
        co_await dispatch(std::move(*value), core, conn);
      } else {
        // The call stays alive in this frame until it is done.
        LocalConnection::Call call = std::move(std::get<LocalConnection::Call>(*request));
        co_await call(core);
      }
      continue;
    }
    if (closed) break;
    co_await signal.wait();
  }
  // Closes the queue first, so that no message follows the empty one that announces the end.
  end_connection(conn, *core);
}

}  // namespace

std::shared_ptr<LocalConnection> LocalConnection::open(std::shared_ptr<Core> core, Deliver deliver) {
  auto connection = std::make_shared<LocalConnection>();
  connection->state_ = std::make_shared<State>();
  connection->state_->executor = core->executor();
  // Taken before the spawn, whose arguments move the core away.
  auto executor = core->executor();
  asio::co_spawn(executor, local_connection(connection->state_, std::move(core), std::move(deliver)), asio::detached);
  return connection;
}

bool LocalConnection::send(json request) {
  return state_ && State::queue(state_, std::move(request));
}

// An empty function is refused here, since the task would otherwise try to call it.
bool LocalConnection::call(Call call) {
  return state_ && call && State::queue(state_, std::move(call));
}

// May be called repeatedly; only the first call has an effect. It doesn't wait for the task, whose
// end the callback reports.
void LocalConnection::close() {
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  if (state_->closed) return;
  state_->closed = true;
  State::wake(state_);
}

// Null when no core is registered for the path or the registered one is already gone. The path
// must be the one given in the config, as it isn't normalized here.
std::shared_ptr<Core> core_serving(const std::filesystem::path& socket) {
  std::lock_guard guard(servingLock);
  auto it = serving.find(socket);
  return it == serving.end() ? nullptr : it->second.lock();
}

std::unique_ptr<Facade> Facade::start(asio::any_io_executor executor, Config config, std::error_code& error,
                                      std::string& message) {
  std::unique_ptr<Facade> f(new Facade());
  ombrel::platform::LocalListenError bind_error;
  // Binding comes first, so a failed start leaves neither a core nor a registry entry behind.
  f->listener_ = ombrel::platform::LocalListener::bind(executor, config.socket, bind_error);
  if (!f->listener_) {
    error = bind_error.code;
    message = bind_error.message;
    return nullptr;
  }
  auto [tx, rx] = chan::make_channel<control::Notice>(executor);
  f->notices_ = tx;
  // The config is moved into the core, so the socket path is read back from there below.
  f->core_ = std::make_shared<Core>(executor, std::move(config), tx);
  auto core = f->core_;
  {
    std::lock_guard guard(servingLock);
    serving[core->config().socket] = core;
  }
  // The accepting task gets its own copies and doesn't refer to the Facade, which may be destroyed
  // while the task is suspended.
  auto stop = f->stop_;
  auto listener = f->listener_;
  asio::co_spawn(
      executor,
      [core, rx = std::move(rx), stop, listener]() mutable -> asio::awaitable<void> {
        co_await core->refresh();  // tmux not running yet is fine: the refresh task tries again
        if (core->config().store_path.has_parent_path()) {
          // The user's output filters, listed beside the store, watched from now on.
          asio::co_spawn(
              core->executor(),
              [core]() -> asio::awaitable<void> {
                auto manifest = core->config().store_path.parent_path() / "filters.json";
                set_output_filters(*core, co_await output_filters::OutputFilters::watch(manifest, core->executor()));
              },
              asio::detached);
        }
        asio::co_spawn(core->executor(), core->notice_loop(std::move(rx), stop), asio::detached);
        asio::co_spawn(core->executor(), core->refresh_task(stop), asio::detached);
        asio::steady_timer backoff(core->executor());
        while (!*stop) {
          auto [ec, socket] = co_await listener->accept();
          // Destroying the Facade cancels the accept after setting the flag, so the flag is
          // checked before the error is treated as one to retry.
          if (*stop) break;
          if (ec) {
            // An accept error can persist, for instance when the process is out of file
            // descriptors. The pause keeps the loop from spinning.
            backoff.expires_after(std::chrono::milliseconds(100));
            boost::system::error_code ignored;
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
          }
          asio::co_spawn(core->executor(), connection(std::move(socket), core), asio::detached);
        }
      },
      asio::detached);
  return f;
}

Facade::~Facade() {
  {
    std::lock_guard guard(servingLock);
    auto it = serving.find(core_ ? core_->config().socket : std::filesystem::path());
    // The entry is removed only if it still belongs to this core: another Facade may have
    // registered the same path since.
    if (it != serving.end() && it->second.lock() == core_) serving.erase(it);
  }
  *stop_ = true;
  // The stop flag is set before these wakes, so the loops find it when they resume.
  if (core_) core_->wake_refresh();
  notices_.send(control::Notice::refresh());  // wakes the pane output loop so it sees the stop
  if (listener_) {
    listener_->cancel();
    listener_->unlink();
  }
}

}  // namespace pelk_tmux::server
