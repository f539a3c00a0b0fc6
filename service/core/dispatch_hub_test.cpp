// Hello, welcome, roles and the dispatcher's refusals, through a real main
// server of this process.
#include <fstream>

#include "tests/support/service_hub_server.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

namespace {

// The order counts: the test compares this list by position with the keys of the welcome, and
// nlohmann::json hands out object keys sorted. A new key goes in at its alphabetical place, a
// shorter name before a longer one that starts with it, as "cast" before "cast_video".
const std::vector<std::string> kWelcomeKeys = {
    "cast", "cast_video", "display", "display_keys", "display_usb", "display_windows", "keyboard_capture", "local_speech",
    "locale", "orca_projects", "protocol", "ready", "service", "settings", "settings_set_result", "speech_model",
    "speech_model_name", "terminal_backend", "terminal_control", "wispr_flow_available", "wispr_flow_enabled",
    "wispr_flow_installed"};

}  // namespace

// The headset connects while no desktop app is there, so its availability is first false, then
// true once the app has said hello. Frames are read one by one with next(), so an extra frame or a
// changed order fails the test.
TEST_F(HubServer, AppHelloGetsWelcomeSettingsSpeechStatusAndPeerInOrder) {
  auto headsetPeer = connect(true);
  headsetPeer->hello({{"desktop_settings", true}});
  auto welcome = headsetPeer->next();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(rawValue(Kind::welcome), welcome->kind);
  auto availability = headsetPeer->next();
  ASSERT_TRUE(availability);
  EXPECT_EQ(rawValue(Kind::desktopSettingsAvailability), availability->kind);
  EXPECT_EQ(R"({"connected":false})", text(*availability));

  auto appPeer = connect();
  appPeer->hello({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
  std::vector<Kind> order = {Kind::welcome, Kind::settingsState, Kind::speechStatus, Kind::castEvent};
  for (Kind kind : order) {
    auto frame = appPeer->next();
    ASSERT_TRUE(frame) << rawValue(kind);
    EXPECT_EQ(rawValue(kind), frame->kind);
    EXPECT_EQ(0u, frame->id);
    if (kind == Kind::settingsState) { EXPECT_EQ(R"({"connected":false,"pending":{}})", text(*frame)); }
    if (kind == Kind::castEvent) { EXPECT_EQ(R"({"on":false,"type":"peer"})", text(*frame)); }
    if (kind == Kind::speechStatus) { EXPECT_EQ("apple-speech", json(*frame)["active_model"]); }
  }
  // The headset learns that the desktop app is there.
  auto told = headsetPeer->nextOf(Kind::desktopSettingsAvailability);
  ASSERT_TRUE(told);
  EXPECT_EQ(R"({"connected":true})", text(*told));
}

TEST_F(HubServer, WelcomeHasItsTwentyTwoKeys) {
  auto peer = connect();
  peer->hello(nlohmann::json::object());
  auto welcome = peer->next();
  ASSERT_TRUE(welcome);
  auto body = json(*welcome);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(kWelcomeKeys, keys);
  EXPECT_EQ("ombrel-mac", body["service"]);
  EXPECT_EQ(1, body["protocol"]);
  EXPECT_EQ("en-US", body["locale"]);
  EXPECT_EQ(false, body["ready"]);
  EXPECT_EQ("apple-speech", body["speech_model"]);
  EXPECT_EQ("Pocketsphinx (Built-in)", body["speech_model_name"]);
  EXPECT_EQ("tmux", body["terminal_backend"]);
  EXPECT_EQ(false, body["wispr_flow_available"]);
  // Eight keys are checked by value above and these twelve must be true. The two left of the 22,
  // wispr_flow_enabled and wispr_flow_installed, have their values checked in the next test.
  for (auto key : {"terminal_control", "settings", "display", "display_usb", "display_keys", "display_windows",
                   "orca_projects", "cast", "cast_video", "local_speech", "settings_set_result", "keyboard_capture"})
    EXPECT_EQ(true, body[key]) << key;
  // Only the welcome answers a client without a role.
  EXPECT_TRUE(peer->quiet());
}

// Both files are in place before the peer connects, so the welcome already reflects them. Enabled
// and available are separate answers: extension and consent make the first true, while the missing
// installation keeps the second false.
TEST_F(HubServer, WisprFlowIsEnabledByExtensionAndConsentButNeverAvailableWhileNotInstalled) {
  auto extension = std::filesystem::path(dir.path()) / "extensions" / "wispr";
  std::filesystem::create_directories(extension);
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file, so its text is there before the peer connects.
  std::ofstream(extension / "package.json") << R"({"contributes":{"speechRecognizers":["wispr-flow"]}})";
  std::filesystem::create_directories(dir.path() + "/link");
  std::ofstream(dir.path() + "/link/speech-sharing-v1-wispr-flow") << "1712345678";
  auto peer = connect();
  peer->hello(nlohmann::json::object());
  auto body = json(*peer->next());
  EXPECT_EQ(true, body["wispr_flow_enabled"]);
  EXPECT_EQ(false, body["wispr_flow_installed"]);
  EXPECT_EQ(false, body["wispr_flow_available"]);
}

// Both halves test one rule: the app's role needs a local connection and the right client name
// together. The first peer has only the name, the second only the local connection, and each is
// refused.
TEST_F(HubServer, RolesComeFromTheConnectionNotTheName) {
  // A relayed connection that calls itself the desktop app is a headset.
  auto fake = connect(true);
  fake->hello({{"client", "ombrel-mac-app"}, {"desktop_settings", true}});
  EXPECT_EQ(rawValue(Kind::welcome), fake->next()->kind);
  EXPECT_EQ(rawValue(Kind::desktopSettingsAvailability), fake->next()->kind);
  EXPECT_TRUE(fake->quiet());
  fake->send(Kind::castRequest, 9, R"({"type":"watch","session":"00112233445566778899aabbccddeeff"})");
  auto refused = fake->nextOf(Kind::error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(9u, refused->id);
  EXPECT_EQ("Only Ombrel Desktop can show the headset's view", json(*refused)["message"]);

  // A local client with another name has no role.
  auto other = connect();
  other->hello({{"client", "other"}});
  other->next();
  other->send(Kind::speechAction, 4, R"({"action":"refresh"})");
  auto speechRefused = other->nextOf(Kind::error);
  ASSERT_TRUE(speechRefused);
  EXPECT_EQ(4u, speechRefused->id);
  EXPECT_EQ("Only Ombrel Desktop can manage the computer's speech models", json(*speechRefused)["message"]);
}

// Each kind is refused in its own protocol: a terminal response, a display error event, a keyboard
// state or a settings reply, not a general error frame. One connection serves all cases, so a
// stray frame left by one of them would turn up in the next.
TEST_F(HubServer, RefusalsInTheRequestedProtocol) {
  auto peer = connect();
  struct Case {
    Kind kind;
    const char* body;
    std::optional<Kind> answer;
    const char* expected;
  };
  // What would begin something is refused aloud: start, window_list, capture true. What would end
  // something that never began, or cannot be understood, is dropped: stop, capture false, a string
  // where a boolean belongs. The terminal body is valid JSON but an array, so it has no request id
  // to repeat and the reply carries an empty one.
  std::vector<Case> cases = {
      {Kind::terminalRequest, "[1]", Kind::terminalReply,
       R"({"error":{"code":"ombrel.invalid_request","message":"Expected a terminal request object","retryable":false},"id":"","ok":false,"protocol":"pelk.terminal/2","type":"response"})"},
      {Kind::displayRequest, R"({"type":"start"})", Kind::displayEvent,
       R"({"code":"not_paired","message":"Only a headset paired with this computer can show its display.","type":"error"})"},
      {Kind::displayRequest, R"({"type":"window_list"})", Kind::displayEvent,
       R"({"code":"not_paired","message":"Only a headset paired with this computer can show its display.","type":"error"})"},
      {Kind::displayRequest, R"({"type":"stop"})", std::nullopt, nullptr},
      {Kind::displayRequest, "not json", std::nullopt, nullptr},
      {Kind::keyboardCapture, R"({"capture":true})", Kind::keyboardEvent,
       R"({"capturing":false,"reason":"not_paired","type":"state"})"},
      {Kind::keyboardCapture, R"({"capture":false})", std::nullopt, nullptr},
      {Kind::keyboardCapture, R"({"capture":"yes"})", std::nullopt, nullptr},
      {Kind::welcome, "{}", std::nullopt, nullptr},
      {Kind::speechTranscript, "{}", std::nullopt, nullptr},
      {Kind::castEvent, "[]", std::nullopt, nullptr},
      {Kind::desktopSettingsRequest, R"({"operation":"theme"})", Kind::desktopSettingsReply,
       R"({"error":"Connect to Ombrel Desktop to change this setting."})"},
  };
  for (auto& c : cases) {
    peer->send(c.kind, 77, c.body);
    if (!c.answer) {
      EXPECT_TRUE(peer->quiet(150ms)) << int(rawValue(c.kind)) << " " << c.body;
      continue;
    }
    auto frame = peer->next();
    ASSERT_TRUE(frame) << c.body;
    EXPECT_EQ(rawValue(*c.answer), frame->kind) << c.body;
    // Only the settings reply repeats the request's id, 77; the terminal, display and keyboard
    // answers carry 0.
    EXPECT_EQ(c.answer == Kind::desktopSettingsReply ? 77u : 0u, frame->id) << c.body;
    EXPECT_EQ(c.expected, text(*frame)) << c.body;
  }
  // Kind bytes that are no kind are dropped and the connection stays.
  peer->sendRaw(33, 1, {});
  peer->sendRaw(200, 1, {});
  peer->sendRaw(0, 1, {});
  EXPECT_TRUE(peer->quiet(150ms));
  EXPECT_FALSE(peer->closed());
  // This is the peer's first hello, after twelve cases and three unknown kinds. The welcome shows
  // that none of them closed the connection or put the reading of frames out of step.
  peer->hello(nlohmann::json::object());
  EXPECT_TRUE(peer->nextOf(Kind::welcome));
}

// The counterpart of the "[1]" case above: an object gets past the dispatcher. The frame id 3 is
// not repeated in the reply; what ties the two together is the id "r1" inside the body.
TEST_F(HubServer, TerminalRequestObjectsReachTheTerminalService) {
  auto peer = connect();
  peer->send(Kind::terminalRequest, 3,
             R"({"protocol":"pelk.terminal/2","type":"request","id":"r1","op":"terminal.sessions.list","params":{}})");
  auto reply = peer->nextOf(Kind::terminalReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0u, reply->id);
  auto body = json(*reply);
  // No terminal service listens on the socket given: the terminal client answers for it.
  EXPECT_EQ("r1", body["id"]);
  EXPECT_EQ(false, body["ok"]);
}

// A "no" to cloud AI lasts as long as the connection: the second hello says true and changes
// nothing, so the request is still refused, under its own id 12.
TEST_F(HubServer, CloudAiOffStaysOff) {
  auto peer = connect(true);
  peer->hello({{"cloud_ai_allowed", false}});
  peer->next();
  peer->hello({{"cloud_ai_allowed", true}});
  peer->next();
  peer->send(Kind::aiRequest, 12, R"({"transcript":"list files"})");
  auto refused = peer->nextOf(Kind::error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(12u, refused->id);
  EXPECT_EQ("Cloud AI is unavailable on this headset", json(*refused)["message"]);
}

// This hello does not mention cloud AI, which counts as allowed, so the request gets as far as the
// provider checks. A known provider that is not shared and an unknown one get different messages.
TEST_F(HubServer, AiRequestsReachTheAiHandler) {
  auto peer = connect(true);
  peer->hello(nlohmann::json::object());
  peer->next();
  peer->send(Kind::aiRequest, 5, R"({"provider":"openai"})");
  auto refused = peer->nextOf(Kind::error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(5u, refused->id);
  EXPECT_EQ("Enable sharing for ChatGPT in Ombrel Desktop's AI provider settings first", json(*refused)["message"]);
  peer->send(Kind::aiRequest, 6, R"({"provider":"mistral"})");
  EXPECT_EQ("Unknown AI provider", json(*peer->nextOf(Kind::error))["message"]);
  peer->send(Kind::aiCancel, 6, "");
  EXPECT_TRUE(peer->quiet(150ms));
}

// No model is ready in this test, yet the first start fails on its encoding, so the encoding is
// checked before the readiness. An empty body passes that check, and the second start is stopped
// only by the missing model.
TEST_F(HubServer, SpeechRequestsWithoutARecognizer) {
  auto peer = connect(true);
  peer->send(Kind::speechStart, 41, R"({"encoding":"opus"})");
  auto bad = peer->nextOf(Kind::error);
  ASSERT_TRUE(bad);
  EXPECT_EQ(41u, bad->id);
  EXPECT_EQ("unsupported encoding opus", json(*bad)["message"]);
  peer->send(Kind::speechStart, 42, "");
  auto notReady = peer->nextOf(Kind::error);
  ASSERT_TRUE(notReady);
  EXPECT_EQ(42u, notReady->id);
  EXPECT_EQ("The on-device speech model is not ready yet", json(*notReady)["message"]);
  // Audio, finish and cancel without an utterance are dropped.
  peer->send(Kind::speechAudio, 42, Bytes(320, 0));
  // Id 42 is that of the start refused above: a refused start leaves no utterance for these frames
  // to reach.
  peer->send(Kind::speechFinish, 42);
  peer->send(Kind::speechCancel, 42);
  EXPECT_TRUE(peer->quiet(150ms));
}

TEST_F(HubServer, SpeechActionsOfTheDesktopApp) {
  auto appPeer = app();
  struct Case {
    const char* body;
    const char* error;  // nullptr: no error frame
  };
  // A body without an action is treated as one with an empty name, which is why the first message
  // ends in a space. Errors name a known model by its display name, not by the id sent.
  std::vector<Case> cases = {
      {R"({})", "Unknown speech action "},
      {R"({"action":"select_model","model":"parakeet-ultra"})", "Download Parakeet Ultra before selecting it"},
      {R"({"action":"delete_model","model":"apple-speech"})", "Pocketsphinx (Built-in) is built into Ombrel Desktop and cannot be deleted"},
      {R"({"action":"download_model","model":"nope"})", "Unknown speech model nope"},
      {R"({"action":"wispr_launch"})", "Install and enable the Wispr Flow extension in Ombrel Desktop."},
      {R"({"action":"wispr_test"})", nullptr},
  };
  for (auto& c : cases) {
    appPeer->send(Kind::speechAction, 8, c.body);
    if (!c.error) {
      EXPECT_TRUE(appPeer->quiet(150ms)) << c.body;
      continue;
    }
    auto frame = appPeer->nextOf(Kind::error);
    ASSERT_TRUE(frame) << c.body;
    EXPECT_EQ(8u, frame->id);
    EXPECT_EQ(c.error, json(*frame)["message"]) << c.body;
  }
}

// The app stays connected throughout, so a forwarded request would have somewhere to go and the
// check that it received none has weight. Results come back under "value" and failures under
// "error", both in a settings reply.
TEST_F(HubServer, DesktopSettingsRequestsTheServiceAnswersItself) {
  auto appPeer = app();
  auto headsetPeer = headset(true);
  headsetPeer->nextOf(Kind::desktopSettingsAvailability, 300ms);
  struct Case {
    const char* body;
    std::string expected;
  };
  std::vector<Case> cases = {
      {R"({"operation":"speech_model","args":{"action":"refresh"}})", R"({"error":"Unknown model action."})"},
      {R"({"operation":"speech_model","args":{"action":"delete_model","model":"apple-speech"}})",
       R"({"error":"Pocketsphinx (Built-in) is built into Ombrel Desktop and cannot be deleted"})"},
      {R"({"operation":"speech_model","args":{"action":"cancel_download","model":"parakeet-v2"}})", R"({"value":null})"},
  };
  for (auto& c : cases) {
    headsetPeer->send(Kind::desktopSettingsRequest, 31, c.body);
    auto reply = headsetPeer->nextOf(Kind::desktopSettingsReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(31u, reply->id);
    EXPECT_EQ(c.expected, text(*reply));
  }
  headsetPeer->send(Kind::desktopSettingsRequest, 32, R"({"operation":"speech"})");
  auto status = headsetPeer->nextOf(Kind::desktopSettingsReply);
  ASSERT_TRUE(status);
  EXPECT_EQ("apple-speech", json(*status)["value"]["active_model"]);
  // None of these reached the desktop app.
  EXPECT_FALSE(appPeer->nextOf(Kind::desktopSettingsRequest, 200ms));

  // A headset that did not take part is relayed, and refused by the relay.
  auto plain = headset(false);
  plain->send(Kind::desktopSettingsRequest, 33, R"({"operation":"speech"})");
  auto refused = plain->nextOf(Kind::desktopSettingsReply);
  ASSERT_TRUE(refused);
  EXPECT_EQ(R"({"error":"Connect to Ombrel Desktop to change this setting."})", text(*refused));

  // Id 0 and bodies over 4,096 bytes get no answer; exactly 4,096 bytes is handled.
  headsetPeer->send(Kind::desktopSettingsRequest, 0, R"({"operation":"speech"})");
  EXPECT_FALSE(headsetPeer->nextOf(Kind::desktopSettingsReply, 200ms));
  // Builds a valid body of exactly size bytes. The opening part has 29 characters and the closing
  // quote and brace 2, so 4096 gives 4096 - 29 - 2 = 4065 times x. A size below 31 would wrap the
  // unsigned subtraction.
  auto padded = [](size_t size) {
    std::string body = R"({"operation":"speech","pad":")";
    body += std::string(size - body.size() - 2, 'x') + "\"}";
    return toBytes(body);
  };
  headsetPeer->send(Kind::desktopSettingsRequest, 34, padded(4097));
  EXPECT_FALSE(headsetPeer->nextOf(Kind::desktopSettingsReply, 200ms));
  headsetPeer->send(Kind::desktopSettingsRequest, 35, padded(4096));
  auto handled = headsetPeer->nextOf(Kind::desktopSettingsReply);
  ASSERT_TRUE(handled);
  // The id also rules out a late reply to 34, the request one byte over the limit.
  EXPECT_EQ(35u, handled->id);
}

// Silence is expected for all five shortcut bodies, so quiet means that neither a refusal nor a
// confirmation was sent. The second and fourth differ only in their modifiers, 16 against 15.
TEST_F(HubServer, GhostShortcutRegistrationIsCheckedAndOnlyForTheApp) {
  auto appPeer = app();
  // Out of range chords, and requests of the app that are not cast requests, go nowhere.
  appPeer->send(Kind::castRequest, 1, R"({"type":"ghost_shortcut","id":5,"key":128,"modifiers":0})");
  appPeer->send(Kind::castRequest, 1, R"({"type":"ghost_shortcut","id":5,"key":40,"modifiers":16})");
  appPeer->send(Kind::castRequest, 1, R"({"type":"ghost_shortcut","id":-1,"key":40,"modifiers":1})");
  appPeer->send(Kind::castRequest, 1, R"({"type":"ghost_shortcut","id":5,"key":40,"modifiers":15})");
  appPeer->send(Kind::castRequest, 1, R"({"type":"ghost_shortcut"})");
  EXPECT_TRUE(appPeer->quiet(200ms));
  // Cast events and video of the app are dropped.
  appPeer->send(Kind::castEvent, 1, R"({"type":"present","on":true})");
  appPeer->send(Kind::castVideo, 1, Bytes(40, 1));
  EXPECT_TRUE(appPeer->quiet(200ms));
}

TEST_F(HubServer, DisplayRequestsOfHeadsetsReachTheDisplayService) {
  // A stand-in display service on the display port: what the main instance's
  // client says to it, and what it relays back.
  asio::io_context io;
  // Has to listen before the first display request is sent, because that request makes the server
  // connect to displayPort, and without a listener the connection would be refused.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), displayPort});
  struct Case {
    const char* what;
    bool relayed;
  };
  // The flag is static and so shared by all tests of the process. A failing ASSERT returns from
  // the test at once; a destructor runs on that path too, a reset at the end would not.
  struct FlagBack {
    ~FlagBack() { Client::displayWithoutRelay = false; }
  } flagBack;  // for the later tests, whatever fails here
  for (auto c : {Case{"relayed headset", true}, Case{"local peer without the relay", false}}) {
    SCOPED_TRACE(c.what);
    // True only for the local peer, which would otherwise be refused with not_paired, as in the
    // refusals test.
    Client::displayWithoutRelay = !c.relayed;
    auto h = connect(c.relayed);
    h->send(Kind::displayRequest, 3, R"({"type":"start"})");
    h->send(Kind::displayRequest, 4, R"({"type":"answer","sdp":"x"})");
    auto service = Peer::accepted(acceptor);
    auto hello = service->next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(rawValue(Kind::hello), hello->kind);
    // The link counts its frames from 1: hello 1, start 2, answer 3. The headset's own ids 3 and 4
    // do not travel on; both requests arrive with id 0.
    EXPECT_EQ(1u, hello->sequence);
    EXPECT_EQ("ombrel-desktop-service", json(*hello)["client"]);
    EXPECT_TRUE(json(*hello)["name"].is_string());
    for (auto [sequence, body] : {std::pair{2u, R"({"type":"start"})"}, std::pair{3u, R"({"type":"answer","sdp":"x"})"}}) {
      auto request = service->next();
      ASSERT_TRUE(request);
      EXPECT_EQ(rawValue(Kind::displayRequest), request->kind);
      EXPECT_EQ(sequence, request->sequence);
      EXPECT_EQ(0u, request->id);
      EXPECT_EQ(body, text(*request));
    }
    // Only now: the service reads the flag as each request comes, and the
    // display connection may be up before it has read the second.
    Client::displayWithoutRelay = false;
    service->send(Kind::displayEvent, 0, R"({"type":"offer","sdp":"y"})");
    auto event = h->nextOf(Kind::displayEvent);
    ASSERT_TRUE(event);
    EXPECT_EQ(0u, event->id);
    EXPECT_EQ(R"({"type":"offer","sdp":"y"})", text(*event));

    // The display service goes away under the stream: the headset is told.
    service->close();
    auto lost = h->nextOf(Kind::displayEvent);
    ASSERT_TRUE(lost);
    EXPECT_EQ(R"({"code":"display_service","message":"The computer's display service restarted.","type":"error"})", text(*lost));
  }
}
