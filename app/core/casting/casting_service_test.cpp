// Casting through the real service program: a simulated headset announces
// itself, the viewer's requests reach it, its signalling and link video come
// back to the viewer's window; Ghost Cast takes the viewer into a
// click-through window on the test's own X server, its shortcut ends it, and
// its recording is written piece by piece.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <xcb/xcb.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "app/core/casting/cast_commands.hpp"
#include "app/core/ipc/events.hpp"
#include "app/core/casting/ghost_cast.hpp"
#include "app/core/ipc/ipc.hpp"
#include "app/core/ipc/ipc_http.hpp"
#include "platform/x11/overlay_window.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ipc::Answer;
using ombrel::testing::ChildProcess;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;

enum : uint8_t { kHello = 1, kWelcome = 2, kCastRequest = 28, kCastEvent = 29, kCastVideo = 32 };

// The shell as casting sees it: windows are plain X windows on the test's
// server, events are recorded, and closing runs the app's close handlers.
class TestHost : public WindowHost {
 public:
  explicit TestHost(const std::string& display) : x_(display) {
    // Pages of both windows, as the app's event hub delivers to them.
    for (std::string window : {"main", "viewer"})
      subscriptions_.push_back(ipc::events().subscribe(window, [this, window](const std::string& name, const ipc::Json& payload) {
        std::lock_guard guard(mutex);
        events.push_back({window, name, json::parse(payload.dump())});
      }));
  }
  ~TestHost() override {
    for (auto id : subscriptions_) ipc::events().unsubscribe(id);
  }

  struct Event {
    std::string window, name;
    json payload;
  };

  Helpers* helpers = nullptr;
  std::mutex mutex;
  std::vector<Event> events;
  std::map<std::string, WindowSpec> built;
  std::map<std::string, xcb_window_t> windows;
  std::optional<std::string> tray;

  bool exists(const std::string& label) override {
    std::lock_guard guard(mutex);
    return windows.count(label) > 0;
  }
  std::optional<std::string> build(const std::string& label, const WindowSpec& spec) override {
    xcb_window_t id = xcb_generate_id(x_.get());
    xcb_create_window(x_.get(), XCB_COPY_FROM_PARENT, id, x_.root(), 0, 0, 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x_.screen()->root_visual, 0, nullptr);
    xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(spec.title.size()), spec.title.data());
    if (spec.visible) xcb_map_window(x_.get(), id);
    x_.flush();
    std::lock_guard guard(mutex);
    built[label] = spec;
    windows[label] = id;
    return std::nullopt;
  }
  std::optional<std::string> close(const std::string& label) override {
    if (label == "viewer" && !viewer_close_requested(*helpers)) return std::nullopt;
    return destroy(label);
  }
  std::optional<std::string> destroy(const std::string& label) override {
    xcb_window_t id;
    {
      std::lock_guard guard(mutex);
      auto it = windows.find(label);
      if (it == windows.end()) return "no such window";
      id = it->second;
      windows.erase(it);
    }
    xcb_destroy_window(x_.get(), id);
    x_.flush();
    if (label == "viewer") viewer_destroyed(*helpers);
    return std::nullopt;
  }
  std::optional<std::string> unminimize(const std::string&) override { return std::nullopt; }
  std::optional<std::string> focus(const std::string&) override { return std::nullopt; }
  std::optional<unsigned long> x_window(const std::string& label, std::string& error) override {
    std::lock_guard guard(mutex);
    if (!windows.count(label)) {
      error = "no such window";
      return std::nullopt;
    }
    return windows[label];
  }
  std::string page_path(const std::string&) override { return ""; }
  void show_main() override {}
  std::optional<std::string> open_tool(const std::string&, const std::string&) override { return std::nullopt; }
  void set_tray_ghost(const std::optional<std::string>& shortcut) override {
    std::lock_guard guard(mutex);
    tray = shortcut;
  }
  // The calling thread stands for the main thread.
  void on_main_thread(std::function<void()> work) override { work(); }

  // The first recorded event of that name to that window (and that matches),
  // once there is one.
  std::optional<Event> wait(const std::string& window, const std::string& name, std::chrono::milliseconds limit = 10s,
                            std::function<bool(const json&)> match = nullptr) {
    std::optional<Event> found;
    ombrel::testing::eventually([&] {
      std::lock_guard guard(mutex);
      for (const auto& e : events)
        if (e.window == window && e.name == name && (!match || match(e.payload))) {
          found = e;
          return true;
        }
      return false;
    }, limit);
    return found;
  }
  void forget() {
    std::lock_guard guard(mutex);
    events.clear();
  }
  ombrel::x11::Connection& x() { return x_; }

 private:
  ombrel::x11::Connection x_;
  std::vector<uint64_t> subscriptions_;
};

Answer call(ipc::Dispatcher& dispatcher, const std::string& command, json arguments, const std::string& window = "main",
            std::string raw = {}, std::map<std::string, std::string> headers = {}) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  dispatcher.dispatch({.command = command, .arguments = std::move(arguments), .window = window, .raw = std::move(raw),
                       .headers = std::move(headers)},
                      [&answer](Answer a) { answer.set_value(std::move(a)); });
  if (future.wait_for(20s) != std::future_status::ready) return Answer::failure("no answer");
  return future.get();
}

class CastingService : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
    root_ = fs::path(dir_.path());
    mainPort_ = ombrel::testing::freePort();
    auto options = [&](std::vector<std::string> extra) {
      ChildProcess::Options o;
      o.arguments = {program, "--port", std::to_string(mainPort_), "--link-port", "0", "--tmux-sync-port", "0",
                     "--no-terminals", "--link-directory", (root_ / "link").string()};
      o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
      o.environment = {{"HOME", root_.string()},
                       {"XDG_DATA_HOME", (root_ / "data").string()},
                       {"OMBREL_SETTINGS_FILE", (root_ / "settings.json").string()},
                       {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
                       {"DBUS_SESSION_BUS_ADDRESS", ""}};
      return o;
    };
    ChildProcess info(options({"--link-info", "--link-host", "127.0.0.1"}));
    ASSERT_EQ(info.waitExit(20s), 0) << info.stderrText();
    auto out = info.stdoutText();
    auto configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));
    service_ = std::make_unique<ChildProcess>(options({}));
    auto relay = service_->waitForStderr("secure connection relay listening on ", 20s);
    ASSERT_TRUE(relay) << service_->stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
    ASSERT_TRUE(service_->waitForStderr("listening on port ", 20s)) << service_->stderrText();

    link_ = std::make_unique<HeadsetLink>(static_cast<uint16_t>(std::stoi(m[1])), configuration.fingerprint);
    ASSERT_TRUE(link_->authenticate(configuration.token));
    headset_ = std::make_unique<ServiceChannel>(*link_, 1);
    ASSERT_TRUE(headset_->open());
    headset_->send(kHello, 0, ++sequence_, "{}");
    ASSERT_TRUE(headset_->waitFor(kWelcome, 5s));

    host_ = std::make_shared<TestHost>(display_.name());
    helpers_.service_client = settings::Client::start(mainPort_);
    host_->helpers = &helpers_;
    set_window_host(host_);
    route_casting(helpers_);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return helpers_.service_client->linked(); }, 10s));
    dispatcher_ = std::make_unique<ipc::Dispatcher>(helpers_, ipc::appCommands());
  }

  void TearDown() override {
    dispatcher_.reset();
    if (helpers_.service_client) helpers_.service_client->stop();
    set_window_host(nullptr);
  }

  void headsetSends(uint8_t kind, const std::string& body) { headset_->send(kind, 0, ++sequence_, body); }
  std::optional<json> headsetHears(const std::string& type) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = headset_->waitFor(kCastRequest, 10s);
      if (!frame) return std::nullopt;
      auto body = json::parse(frame->text(), nullptr, false);
      if (body.is_object() && body.value("type", "") == type) return body;
    }
    return std::nullopt;
  }

  ombrel::testing::TempDir dir_;
  fs::path root_;
  uint16_t mainPort_ = 0;
  ombrel::testing::XDisplay display_{{800, 600, false}};
  std::unique_ptr<ChildProcess> service_;
  std::unique_ptr<HeadsetLink> link_;
  std::unique_ptr<ServiceChannel> headset_;
  uint32_t sequence_ = 0;
  std::shared_ptr<TestHost> host_;
  Helpers helpers_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

const std::string kSession = "00112233445566778899aabbccddeeff";

std::string videoBody(const std::string& session, uint32_t frame, const std::string& accessUnit) {
  std::string body(1, '\x01');
  for (size_t i = 0; i < 32; i += 2) body += char(std::stoi(session.substr(i, 2), nullptr, 16));
  for (int s = 0; s < 32; s += 8) body += char((frame >> s) & 0xff);
  body += std::string("\x40\x01\xf0\x00", 4);  // 320 × 240
  return body + accessUnit;
}

TEST_F(CastingService, SignallingAndLinkVideoGoBetweenTheHeadsetAndTheHostingWindow) {
  headsetSends(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
  auto peer = host_->wait("main", "cast", 10s, [](const json& p) { return p.value("on", false); });
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->payload, (json{{"name", "Quest 3"}, {"on", true}, {"type", "peer"}}));
  EXPECT_EQ(call(*dispatcher_, "cast_peer", json::object()).value, peer->payload);

  // Another window's watch goes nowhere; the hosting window's reaches the headset.
  EXPECT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "watch"}, {"session", kSession}}}}, "viewer").ok);
  auto sent = call(*dispatcher_, "cast_send", {{"request", {{"type", "watch"}, {"session", kSession}, {"ask", true}, {"link", true}}}});
  ASSERT_TRUE(sent.ok) << sent.value;
  auto watch = headsetHears("watch");
  ASSERT_TRUE(watch);
  EXPECT_EQ((*watch)["session"], kSession);
  EXPECT_EQ((*watch)["ghost"], false);
  EXPECT_EQ((*watch)["link"], true);
  auto missing = call(*dispatcher_, "cast_send", {{"request", {{"type", "answer"}}}});
  EXPECT_EQ(missing.value, "A casting session is required.");

  host_->forget();
  headsetSends(kCastEvent, json{{"type", "stream"}, {"session", kSession}, {"route", "usb"}}.dump());
  auto stream = host_->wait("main", "cast");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->payload["route"], "usb");

  // Link video reaches the hosting page's channel only when it is whole and of the watch.
  ASSERT_TRUE(call(*dispatcher_, "cast_video", {{"channel", {{"__channel", "v1"}}}}).ok);
  std::mutex lock;
  std::vector<std::string> delivered;
  auto listening = ipc::events().subscribe("main", [&](const std::string& name, const ipc::Json& payload) {
    if (name != ipc::channelEvent("v1")) return;
    std::string text = payload["__bytes"];
    std::string bytes(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            int(text.size()));
    bytes.resize(size_t(n) - (text.size() >= 2 && text.substr(text.size() - 2) == "==" ? 2 : text.back() == '=' ? 1 : 0));
    std::lock_guard guard(lock);
    delivered.push_back(bytes);
  });
  std::string unit = std::string("\0\0\0\x01\x65", 5) + std::string(40, '\x11');
  headsetSends(kCastVideo, videoBody("ffeeddccbbaa99887766554433221100", 1, unit));
  headsetSends(kCastVideo, videoBody(kSession, 2, unit));
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    std::lock_guard guard(lock);
    return !delivered.empty();
  }));
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], videoBody(kSession, 2, unit));
  }
  ipc::events().unsubscribe(listening);
  EXPECT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "ack"}, {"session", kSession}, {"frame", 2}}}}).ok);
  auto ack = headsetHears("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["frame"], 2);
  EXPECT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "stop"}, {"session", kSession}}}}).ok);
  EXPECT_TRUE(headsetHears("stop"));
  EXPECT_FALSE(helpers_.viewer->session);
}

TEST_F(CastingService, HeadsetCandidatesOfAnyShapeLeaveTheAppsOwnAnswerServing) {
  headsetSends(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
  ASSERT_TRUE(host_->wait("main", "cast", 10s, [](const json& p) { return p.value("on", false); }));
  // A page without WebRTC: the app answers the headset's offer itself and
  // keeps the candidates that come before it.
  ASSERT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "watch"}, {"session", kSession}, {"answer", "app"}}}}).ok);
  ASSERT_TRUE(headsetHears("watch"));
  // A media line index that is not a whole number in range once ended the app.
  for (const json& index : {json("0"), json(1e300), json(-1.5), json(nullptr), json::array(), json(99999999999)})
    headsetSends(kCastEvent, json{{"type", "candidate"},
                                  {"session", kSession},
                                  {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
                                  {"mid", "0"},
                                  {"index", index}}
                                 .dump());
  host_->forget();
  headsetSends(kCastEvent, json{{"type", "stream"}, {"session", kSession}, {"route", "link"}}.dump());
  auto stream = host_->wait("main", "cast", 10s, [](const json& p) { return p.value("type", "") == "stream"; });
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->payload["route"], "link");
  EXPECT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "stop"}, {"session", kSession}}}}).ok);
}

TEST_F(CastingService, GhostCastCoversTheScreenEndsByItsShortcutAndRecordsWholeFragments) {
  headsetSends(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
  ASSERT_TRUE(host_->wait("main", "cast", 10s, [](const json& p) { return p.value("on", false); }));
  ASSERT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "watch"}, {"session", kSession}}}}).ok);
  ASSERT_TRUE(headsetHears("watch"));

  auto refused = call(*dispatcher_, "ghost_cast_open", {{"shortcut", "Shift+Hyper"}, {"showOutline", true}, {"recordingAspect", nullptr}});
  EXPECT_EQ(refused.value, "“Shift+Hyper” isn't a shortcut (“Hyper” is not a key name). Try one like Shift+Escape.");
  auto fromViewer = call(*dispatcher_, "ghost_cast_open", {{"shortcut", ""}, {"showOutline", true}, {"recordingAspect", nullptr}}, "viewer");
  EXPECT_EQ(fromViewer.value, "Start a Ghost Cast from the main window.");

  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("DISPLAY", display_.name().c_str(), 1);
  auto opened = call(*dispatcher_, "ghost_cast_open", {{"shortcut", " ctrl+shift+g "}, {"showOutline", false}, {"recordingAspect", "4:3"}});
  ASSERT_TRUE(opened.ok) << opened.value;
  // The docked watch ended; the Ghost Cast window covers the screen and lets clicks through.
  auto stop = headsetHears("stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["session"], kSession);
  const WindowSpec spec = host_->built.at("viewer");
  EXPECT_EQ(spec.title, "Ombrel Ghost Cast");
  EXPECT_FALSE(spec.decorated);
  EXPECT_FALSE(spec.focused);
  EXPECT_EQ(spec.init_script,
            R"(window.__OMBREL_VIEWER_POPOUT__ = {"generation":1,"ghost":true,"paused":false,"recording":{"height":1080,"width":1440},"shortcut":"ctrl+shift+g"};)");
  auto shape = ombrel::x11::inputShape(host_->x(), host_->windows.at("viewer"));
  ASSERT_TRUE(shape);
  EXPECT_TRUE(shape->empty());
  auto on = host_->wait("main", "ghost-cast");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->payload, (json{{"on", true}, {"shortcut", "ctrl+shift+g"}}));
  EXPECT_EQ(host_->tray, "ctrl+shift+g");
  auto second = call(*dispatcher_, "viewer_open", {{"paused", false}});
  EXPECT_EQ(second.value, "End the Ghost Cast before opening a separate casting window.");

  // The Ghost Cast watch says so, with the outline setting.
  const std::string ghostSession = "0f0e0d0c0b0a09080706050403020100";
  ASSERT_TRUE(call(*dispatcher_, "cast_send", {{"request", {{"type", "watch"}, {"session", ghostSession}}}}, "viewer").ok);
  auto ghostWatch = headsetHears("watch");
  ASSERT_TRUE(ghostWatch);
  EXPECT_EQ((*ghostWatch)["ghost"], true);
  EXPECT_EQ((*ghostWatch)["outline"], false);

  // Recording pieces: only from the window "viewer", of this Ghost Cast, whole MP4 boxes.
  auto box = [](const std::string& type, size_t body) {
    std::string out(4, '\0');
    uint32_t size = uint32_t(8 + body);
    for (int i = 0; i < 4; ++i) out[i] = char(size >> (24 - 8 * i));
    return out + type + std::string(body, '\x07');
  };
  std::string first = box("ftyp", 16) + box("moov", 40) + box("moof", 24) + box("mdat", 100);
  std::map<std::string, std::string> generation{{"x-ombrel-ghost-generation", "1"}};
  EXPECT_EQ(call(*dispatcher_, "ghost_recording_chunk", json::object(), "main", first, generation).value,
            "This Ghost Cast recording has ended.");
  EXPECT_EQ(call(*dispatcher_, "ghost_recording_chunk", json::object(), "viewer", first, {{"x-ombrel-ghost-generation", "2"}}).value,
            "This Ghost Cast recording has ended.");
  EXPECT_EQ(call(*dispatcher_, "ghost_recording_chunk", json::object(), "viewer", first, {{"x-ombrel-ghost-generation", " 1"}}).value,
            "This Ghost Cast recording has ended.");
  EXPECT_EQ(call(*dispatcher_, "ghost_recording_chunk", json::object(), "viewer", box("moof", 4), generation).value,
            "WebKit sent an incomplete MP4 fragment.");
  auto written = call(*dispatcher_, "ghost_recording_chunk", json::object(), "viewer", first, {{"X-Ombrel-Ghost-Generation", "+1"}});
  ASSERT_TRUE(written.ok) << written.value;

  // The shortcut asks the window to close: the recording is told to stop first.
  host_->forget();
  display_.run({"xdotool", "key", "ctrl+shift+g"});
  ASSERT_TRUE(host_->wait("viewer", "ghost-recording-stop"));
  EXPECT_TRUE(host_->exists("viewer"));
  ASSERT_TRUE(call(*dispatcher_, "ghost_recording_finish", {{"generation", 1}, {"error", nullptr}}, "viewer").ok);
  auto result = host_->wait("main", "ghost-recording-result");
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->payload["path"].is_string());
  fs::path file = result->payload["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), root_ / "Videos" / "Ombrel");
  EXPECT_EQ(fs::file_size(file), first.size());
  EXPECT_EQ(result->payload["error"], nullptr);

  auto closed = host_->wait("main", "viewer-closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload, (json{{"docked", false}, {"paused", true}, {"ghost", true}}));
  EXPECT_FALSE(host_->exists("viewer"));
  EXPECT_EQ(host_->tray, std::nullopt);
  auto ghostStop = headsetHears("stop");
  ASSERT_TRUE(ghostStop);
  EXPECT_EQ((*ghostStop)["session"], ghostSession);
  // The shortcut is free again for the next Ghost Cast.
  auto again = call(*dispatcher_, "ghost_cast_open", {{"shortcut", "ctrl+shift+g"}, {"showOutline", true}, {"recordingAspect", nullptr}});
  ASSERT_TRUE(again.ok) << again.value;
  // The service's report of the shortcut (keyboard capture held the keys)
  // ends only the Ghost Cast it names.
  ghost_shortcut_reported(helpers_, {{"type", "ghost_shortcut"}, {"id", 1}});
  ghost_shortcut_reported(helpers_, {{"type", "ghost_shortcut"}, {"id", -2}});
  EXPECT_TRUE(host_->exists("viewer"));
  ghost_shortcut_reported(helpers_, {{"type", "ghost_shortcut"}, {"id", 2}});
  EXPECT_FALSE(host_->exists("viewer"));
  EXPECT_TRUE(call(*dispatcher_, "ghost_cast_close", json::object()).ok);  // nothing left to end
}

// A recording whose window goes before its page finished says where the
// saved part is, naming the folder as the start dialog does.
TEST_F(CastingService, ARecordingCutShortNamesTheFolderItWentTo) {
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("DISPLAY", display_.name().c_str(), 1);
  auto opened = call(*dispatcher_, "ghost_cast_open", {{"shortcut", "Shift+Escape"}, {"showOutline", true}, {"recordingAspect", "16:9"}});
  ASSERT_TRUE(opened.ok) << opened.value;
  auto status = call(*dispatcher_, "status", {{"since", 0}});
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["ghost_recording_folder"], "Videos/Ombrel");
  host_->forget();
  ASSERT_EQ(host_->destroy("viewer"), std::nullopt);
  auto result = host_->wait("main", "ghost-recording-result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload, (json{{"error", "Recording ended before the final fragment was saved. Check Videos/Ombrel for "
                                             "saved video."}}));
}

}  // namespace
}  // namespace ombrel_desktop::macos

namespace ombrel_desktop::macos {
namespace {

// ffprobe's view of a file: codec, size and frame count, or its error.
std::string probe(const fs::path& file) {
  ChildProcess::Options options;
  options.arguments = {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()};
  options.pipeStdin = false;
  ChildProcess child(options);
  child.waitExit(60s);
  return child.stdoutText() + child.stderrText();
}

TEST_F(CastingService, TheGhostCastPageRecordsChromiumsFragmentsIntoAFileFfprobePlays) {
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("DISPLAY", display_.name().c_str(), 1);
  auto opened = call(*dispatcher_, "ghost_cast_open", {{"shortcut", "Shift+Escape"}, {"showOutline", true}, {"recordingAspect", "16:9"}});
  ASSERT_TRUE(opened.ok) << opened.value;

  // The Ghost Cast page's recorder, in Chromium, on a page of the window "viewer".
  ipc::HttpBackEnd http(*dispatcher_, 0);
  ombrel::testing::BrowserHarness browser;
  browser.open("http://127.0.0.1:" + std::to_string(http.port()) + "/casting/index.html?token=" + http.token() + "&window=viewer");
  browser.evaluate(R"(import('/casting/recording.js').then(async ({ createGhostRecorder }) => {
    const { invoke, listen } = await import('/common/bridge.js');
    const source = document.createElement('canvas');
    source.width = 640;
    source.height = 360;
    const context = source.getContext('2d');
    let n = 0;
    window.__painter = setInterval(() => {
      context.fillStyle = 'rgb(' + (n * 7 % 255) + ', 90, 160)';
      context.fillRect(0, 0, 640, 360);
      context.fillStyle = '#fff';
      context.fillRect((n * 9) % 600, 100, 40, 40);
      n += 1;
    }, 33);
    window.__recorder = createGhostRecorder({ invoke, size: { width: 1920, height: 1080 }, generation: 1 });
    window.__recorder.start(source);
    listen('ghost-recording-stop', () => window.__recorder.stop());
  }))");
  // A few fragments (one a second) reach the file, then the window is asked
  // to close: the page is told to stop first.
  std::set<uint64_t> sizes;
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    std::lock_guard guard(helpers_.viewer->mutex);
    if (!helpers_.viewer->recording) return false;
    auto recording = helpers_.viewer->recording->recording;
    std::lock_guard inner(recording->mutex);
    sizes.insert(recording->total());
    return sizes.size() >= 4;  // nothing yet, the header, then two fragments
  }, 20s)) << browser.consoleText();
  host_->forget();
  ASSERT_TRUE(call(*dispatcher_, "ghost_cast_close", json::object()).ok);
  ASSERT_TRUE(host_->wait("viewer", "ghost-recording-stop"));
  EXPECT_TRUE(host_->exists("viewer"));
  auto result = host_->wait("main", "ghost-recording-result", 20s);
  ASSERT_TRUE(result) << browser.consoleText();
  EXPECT_EQ(result->payload["error"], nullptr) << result->payload;
  ASSERT_TRUE(result->payload["path"].is_string()) << result->payload;
  fs::path file = result->payload["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), root_ / "Videos" / "Ombrel");
  std::string probed = probe(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probed, m, std::regex(R"(^h264,1920,1080,(\d+)\s*$)"))) << probed;
  EXPECT_GE(std::stoi(m[1]), 30);
  // The finish let the window go.
  ASSERT_TRUE(host_->wait("main", "viewer-closed"));
  EXPECT_FALSE(host_->exists("viewer"));
}

}  // namespace
}  // namespace ombrel_desktop::macos
