// How a Wispr Flow dictation in the real service program ends when the
// headset drops it while it finishes: cancelled, replaced by a new start, or
// its connection closed, soon after the finish or once the program was told
// to stop. Every ending gives the user's xterm its keyboard focus back, puts
// the user's clipboard back, stops hands-free dictation once and clears the
// busy flag, and the next dictation and the self test work. Launching the
// program never starts a second copy, and a launch cut short says nothing.
#include <thread>

#include "service/speech/dictation_test_support.hpp"

using namespace ombrel::speech::testing;

namespace {

const std::string kEarlier = "copied earlier";

class DictationEndings : public DictationService {
 protected:
  // The "stop-hands-free" commands since the last "start-hands-free".
  size_t stopsSinceLastStart() {
    auto all = commands();
    auto last = std::find(all.rbegin(), all.rend(), "start-hands-free");
    return static_cast<size_t>(std::count(all.rbegin(), last, "stop-hands-free"));
  }
  // Waits until the program has received `command` `count` times; when that happened.
  std::optional<std::chrono::steady_clock::time_point> reached(const std::string& command, size_t count) {
    if (!eventually([&] { return countOf(command) >= count; }, 60s)) return std::nullopt;
    return std::chrono::steady_clock::now();
  }
  // Seconds from `since` until the desktop app sees Wispr Flow not busy.
  std::optional<double> secondsUntilIdle(Peer& app, std::chrono::steady_clock::time_point since) {
    for (auto deadline = since + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto wispr = wisprStatus(app);
      if (!wispr) return std::nullopt;
      if ((*wispr)["busy"] == false) return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(DictationEndings, EveryEndingOfAFinishingDictationGivesBackTheFocusTheClipboardAndTheNextDictation) {
  startProgram();
  std::string xterm = focusedXterm("user's editor");
  start(environment);
  ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 60s)) << service->stderrText();
  auto app = desktopApp();

  enum class How { cancel, newStart, close };
  enum class When {
    playing,  // the microphone still plays the phrase (the headset sent it four times over, at once)
    stopped,  // the finish told the program to stop
    soon,     // 0.2 s after the finish of a phrase the headset sent at its live pace
  };
  struct Ending {
    std::string name;
    How how;
    When when;
  } endings[] = {{"cancelled while the microphone plays", How::cancel, When::playing},
                 {"a new start while the microphone plays", How::newStart, When::playing},
                 {"the connection closed while the microphone plays", How::close, When::playing},
                 {"cancelled once the program was told to stop", How::cancel, When::stopped},
                 {"the connection closed once the program was told to stop", How::close, When::stopped},
                 {"cancelled soon after a live-paced finish", How::cancel, When::soon},
                 {"a new start soon after a live-paced finish", How::newStart, When::soon}};
  uint32_t id = 10;
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    setClipboard(kEarlier);
    ASSERT_EQ(xterm, focused());
    auto peer = client();
    size_t stops = countOf("stop-hands-free"), heard = notes("hearing sound");
    sayPhrase(*peer, id, e.when == When::playing ? 4 : 1, e.when == When::soon ? 100ms : 0ms);
    ASSERT_TRUE(service->waitForStderr(": utterance " + std::to_string(id) + " started (Wispr Flow)", 30s))
        << service->stderrText();
    if (e.when == When::stopped) {
      ASSERT_TRUE(reached("stop-hands-free", stops + 1)) << programLog() << service->stderrText();
    } else if (e.when == When::playing) {
      ASSERT_TRUE(eventually([&] { return notes("hearing sound") > heard; }, 60s)) << programLog() << service->stderrText();
    } else {
      std::this_thread::sleep_for(200ms);
    }
    if (e.how == How::cancel) {
      peer->send(Kind::speechCancel, id);
    } else if (e.how == How::close) {
      peer->close();
    } else {
      sayPhrase(*peer, id + 1);
    }
    auto stopped = reached("stop-hands-free", stops + 1);
    ASSERT_TRUE(stopped) << programLog() << service->stderrText();
    if (e.how == How::newStart) {
      // The new dictation is Wispr Flow's again, and it ends as it should.
      EXPECT_EQ(kDictatedPhrase, finalOf(*peer, id + 1).value_or("(none)")) << service->stderrText() << programLog();
      EXPECT_TRUE(service->waitForStderr(": utterance " + std::to_string(id + 1) + " started (Wispr Flow)"));
      EXPECT_TRUE(service->waitForStderr("utterance " + std::to_string(id + 1) + ": Wispr Flow pasted 25 chars ("));
    } else {
      auto idle = secondsUntilIdle(*app, *stopped);
      ASSERT_TRUE(idle) << service->stderrText();
      EXPECT_LE(*idle, 2.0) << service->stderrText();
      EXPECT_EQ(1u, stopsSinceLastStart()) << programLog();
      if (e.how == How::cancel) {
        EXPECT_TRUE(service->waitForStderr(": finishing utterance " + std::to_string(id) + " cancelled"));
      }
    }
    EXPECT_TRUE(eventually([&] { return focused() == xterm; }, 5s)) << focused() << " " << service->stderrText();
    EXPECT_TRUE(eventually([&] { return clipboard() == kEarlier; }, 5s)) << clipboard() << "\n" << programLog();

    // The next dictation, on the same connection where there is one.
    auto next = e.how == How::close ? client() : std::move(peer);
    EXPECT_EQ(kDictatedPhrase, dictate(id + 2, next.get()).value_or("(none)")) << service->stderrText() << programLog();
    EXPECT_TRUE(service->waitForStderr("utterance " + std::to_string(id + 2) + ": Wispr Flow pasted 25 chars ("))
        << service->stderrText();
    auto message = selfTest(*app);
    ASSERT_TRUE(message) << service->stderrText();
    EXPECT_EQ(0u, message->rfind("Received \"" + ombrel::testing::kWisprFlowSelfTestPhrase + "\" in ", 0))
        << *message << "\n" << programLog() << service->stderrText();
    EXPECT_EQ(xterm, focused());
    EXPECT_TRUE(eventually([&] { return clipboard() == kEarlier; }, 5s)) << clipboard();
    EXPECT_EQ(std::string::npos, service->stderrText().find("still finishing the previous dictation"))
        << service->stderrText();
    id += 10;
  }
  EXPECT_EQ(std::nullopt, service->waitExit(0ms)) << service->stderrText();
}

TEST_F(DictationEndings, LaunchingNeverStartsASecondCopyAndACancelledLaunchSaysNothing) {
  start(environment);
  ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 60s)) << service->stderrText();
  auto app = desktopApp();
  // Each launch announces the speech status twice (when its wait is over and
  // when the action is done): all twenty are over after forty.
  auto launchTwenty = [&] {
    for (uint32_t i = 0; i < 20; ++i) app->send(Kind::speechAction, 100 + i, R"({"action":"wispr_launch"})");
    for (int seen = 0; seen < 40; ++seen) ASSERT_TRUE(app->nextOf(Kind::speechStatus, 60s)) << service->stderrText();
  };

  // A dictation that starts the program, cancelled while the launch waits.
  auto peer = client();
  peer->send(Kind::speechStart, 5, R"({"sampleRate":16000,"channels":1,"recognizer":"wispr-flow"})");
  ASSERT_TRUE(service->waitForStderr("utterance 5: starting Wispr Flow", 30s)) << service->stderrText();
  peer->send(Kind::speechCancel, 5);
  ASSERT_TRUE(service->waitForStderr(": utterance 5 cancelled", 30s)) << service->stderrText();
  EXPECT_EQ(std::string::npos, service->stderrText().find("Wispr Flow setup failed")) << service->stderrText();
  auto wispr = wisprStatus(*app);
  ASSERT_TRUE(wispr);
  EXPECT_EQ(false, (*wispr)["busy"]);
  EXPECT_FALSE(wispr->contains("last_error")) << *wispr;
  ASSERT_TRUE(eventually([&] { return programPid().has_value(); }, 30s));
  EXPECT_EQ(1u, notes("started"));

  // With the program running, launches leave it alone.
  launchTwenty();
  EXPECT_EQ(1u, notes("started")) << programLog();

  // Without it, twenty at once start one copy.
  stopProgram();
  launchTwenty();
  EXPECT_EQ(2u, notes("started")) << programLog();
  EXPECT_TRUE(programPid());
  EXPECT_EQ(kDictatedPhrase, dictate(6).value_or("(none)")) << service->stderrText() << programLog();
}

}  // namespace

