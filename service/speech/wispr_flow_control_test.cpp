// Wispr Flow control: the command override, the "wispr-flow://" handler found
// through the desktop's scheme handlers and opened with xdg-open, launching
// the program, consent receipts, the health record and the status it feeds.
#include <fstream>

#include "service/speech/wispr_flow_test_support.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;
using ombrel::testing::eventually;
using namespace std::chrono_literals;

namespace {

// Covers the override from unset through success to failure. Each command's arguments are written
// to a file, because the output alone would not show how the shell split them.
TEST(WisprFlowCommand, TheOverrideRunsOneShellCommandWithTheCommandAsOneArgument) {
  ombrel::testing::TempDir dir;
  std::string record = dir.path() + "/args";
  unsetenv("OMBREL_WISPR_FLOW_COMMAND");
  EXPECT_FALSE(WisprFlow::command());
  setenv("OMBREL_WISPR_FLOW_COMMAND", "", 1);  // empty counts as unset
  EXPECT_FALSE(WisprFlow::command());
  // The configured text defines a function and ends in its name, so the "$1" that
  // sendAsyncOutput() appends becomes the function's argument. In a function $0 is still the
  // shell's "sh", which gives lines such as "sh|start-hands-free".
  std::string command = "f() { printf '%s|%s\\n' \"$0\" \"$1\" >>" + record + "; echo spoken text; }; f";
  setenv("OMBREL_WISPR_FLOW_COMMAND", command.c_str(), 1);
  EXPECT_TRUE(WisprFlow::installed());
  EXPECT_TRUE(WisprFlow::running());
  EXPECT_TRUE(run(WisprFlow::launch()));  // nothing to start

  struct Case {
    // The second command is full of shell syntax. Had the shell evaluated it, the file "pwned"
    // would exist and the record would not hold the text unchanged.
    std::string command;
  } cases[] = {{"start-hands-free"}, {"a b; $(touch " + dir.path() + "/pwned) `x` \"q\" 'r' *"}};
  for (const auto& c : cases) {
    auto [ok, output] = run(WisprFlow::sendAsyncOutput(c.command));
    EXPECT_TRUE(ok);
    EXPECT_EQ("spoken text\n", output);
  }
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ("sh|start-hands-free\nsh|" + cases[1].command + "\n", all);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));

  // Exit status 3 makes the answer not ok, yet the printed text is still returned.
  setenv("OMBREL_WISPR_FLOW_COMMAND", "f() { echo partial; exit 3; }; f", 1);
  auto [ok, output] = run(WisprFlow::sendAsyncOutput("stop-hands-free"));
  EXPECT_FALSE(ok);
  EXPECT_EQ("partial\n", output);
  // The environment belongs to the whole process, so the override must not stay behind for later
  // tests.
  unsetenv("OMBREL_WISPR_FLOW_COMMAND");
}

// The cases sit on both sides of each limit: the largest unsigned 64-bit number is accepted and
// the next one refused. The long row of zeros before a 7 is refused for its length, although its
// value is small.
TEST(WisprFlowConsent, OnlyAWholeNumberOtherThanZeroGrantsConsent) {
  ombrel::testing::TempDir dir;
  EXPECT_FALSE(WisprFlow::hasConsent(dir.path()));  // no receipt
  struct Case {
    const char* text;
    bool consent;
  } cases[] = {{"1712345678\n", true},      {" +42 \t\n", true},        {"18446744073709551615", true},
               {"0", false},                {"-5", false},              {"abc", false},
               {"12 34", false},            {" \n\t", false},           {"18446744073709551616", false},
               {"00000000000000000000007", false}, {"+", false}};
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the receipt is fully written
    // before it is read. Opening it again replaces the previous case's text.
    std::ofstream(dir.path() + "/speech-sharing-v1-wispr-flow") << c.text;
    EXPECT_EQ(c.consent, WisprFlow::hasConsent(dir.path())) << c.text;
  }
}

// Works on the process-wide health record, so the first checks hold only while nothing in this
// process has recorded an outcome yet. The later steps build on one another and cannot be
// reordered.
TEST(WisprFlowHealthRecord, OutcomesTestsAndTheStatusTheyFeed) {
  ombrel::testing::TempDir dir;
  auto& health = WisprFlowHealth::shared();
  auto status = WisprFlow::status(dir.path());
  for (const char* key : {"extension_enabled", "installed", "running", "consent", "busy", "testing", "audio_capture_ready"})
    EXPECT_TRUE(status.contains(key)) << key;
  for (const char* key : {"last_status", "last_latency_ms", "last_error", "test_result"})
    EXPECT_FALSE(status.contains(key)) << key;

  health.recordSuccess(1234, 42);
  // A fallback replaces the status and sets the error but leaves the last latency, so 1234 from
  // the success before it is still reported.
  health.recordFallback("Wispr Flow returned no text");
  status = WisprFlow::status(dir.path());
  EXPECT_EQ("Last dictation fell back to local speech", status["last_status"]);
  EXPECT_EQ(1234, status["last_latency_ms"]);
  EXPECT_EQ("Wispr Flow returned no text", status["last_error"]);
  // A later success clears the error. Its 1234 ms are shown as 1.2 s.
  health.recordSuccess(1234, 42);
  EXPECT_EQ("Last dictation: 1.2 s (42 chars)", health.snapshot().lastStatus);
  EXPECT_FALSE(health.snapshot().lastError);

  ASSERT_TRUE(health.beginTest());
  EXPECT_FALSE(health.beginTest());  // one test at a time
  status = WisprFlow::status(dir.path());
  EXPECT_EQ(true, status["testing"]);
  EXPECT_EQ(nlohmann::json({{"ok", false}, {"pending", true}, {"message", "Running Wispr Flow dictation test\u2026"}}),
            status["test_result"]);
  // 4237 ms are written as 4.2. A passed test replaces the last status, while the latency stays
  // that of the last dictation.
  health.recordTest(true, "Received \"hello\" in " + secondsText(4237) + " s.");
  health.endTest();
  auto after = health.snapshot();
  EXPECT_EQ("Received \"hello\" in 4.2 s.", after.lastStatus);
  EXPECT_EQ(1234, after.lastLatencyMs);
  EXPECT_FALSE(after.testing);
  ASSERT_TRUE(health.beginTest());
  health.recordTest(false, "Enable Wispr Flow first before testing.");
  health.endTest();
  after = health.snapshot();
  EXPECT_EQ("Received \"hello\" in 4.2 s.", after.lastStatus);  // a failure keeps it
  EXPECT_EQ("Enable Wispr Flow first before testing.", after.lastError);
  // The result outlives endTest(), so it can still be read once testing is false.
  EXPECT_EQ(false, (*after.testResult)["ok"]);
}

// Gives these tests a suite name of their own on top of the shared fixture.
class WisprFlowProgram : public WisprFlowDesk {};

// Follows the program from absent to installed, chosen, launched and commanded. The order matters:
// the first checks need a desktop without any handler, and the links are sent after the launch.
TEST_F(WisprFlowProgram, FoundThroughTheSchemeHandlerLaunchedAndSentItsLinks) {
  EXPECT_FALSE(WisprFlow::installed());
  EXPECT_FALSE(WisprFlow::appURL());
  EXPECT_FALSE(run(WisprFlow::launch()));
  // No handler: xdg-open fails, and no web browser is asked instead.
  EXPECT_EQ((std::pair<bool, std::string>{false, ""}), run(WisprFlow::sendAsyncOutput("stop-hands-free")));

  install("2.7.1");
  EXPECT_TRUE(WisprFlow::installed());
  EXPECT_EQ(dir.path() + "/data/applications/fake-wispr-flow.desktop", WisprFlow::appURL()->string());
  EXPECT_EQ("2.7.1", WisprFlow::version());
  EXPECT_FALSE(WisprFlow::running());
  // The user's choice in mimeapps.list comes before any other entry for the type.
  std::ofstream(dir.path() + "/data/applications/other-flow.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/false %u\nMimeType=x-scheme-handler/wispr-flow;\n";
  std::ofstream(dir.path() + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/wispr-flow=missing.desktop;other-flow.desktop;\n";
  // missing.desktop has no file, so the search goes on to the second name in the list.
  EXPECT_EQ(dir.path() + "/data/applications/other-flow.desktop", WisprFlow::appURL()->string());
  // other-flow.desktop carries no version key, so the version is that of the chosen entry and not
  // of the one installed first.
  EXPECT_FALSE(WisprFlow::version());
  std::filesystem::remove(dir.path() + "/config/mimeapps.list");
  // Without the list the folder scan decides, and "fake-wispr-flow.desktop" sorts before
  // "other-flow.desktop".
  EXPECT_EQ(dir.path() + "/data/applications/fake-wispr-flow.desktop", WisprFlow::appURL()->string());
  auto status = WisprFlow::status(dir.path());
  EXPECT_EQ("2.7.1", status["version"]);
  EXPECT_EQ(true, status["audio_capture_ready"]);

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(WisprFlow::launch()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);  // always the full wait
  EXPECT_TRUE(WisprFlow::running());

  EXPECT_EQ("switch-mic?mic_name=Ombrel%20Quest%20Microphone", WisprFlow::switchMicCommand());
  for (const auto& command : {WisprFlow::switchMicCommand(), std::string("stop-hands-free")})
    EXPECT_EQ((std::pair<bool, std::string>{true, ""}), run(WisprFlow::sendAsyncOutput(command)));
  // Not a link: refused without running anything.
  EXPECT_EQ((std::pair<bool, std::string>{false, ""}), run(WisprFlow::sendAsyncOutput("two words")));
  // Polled, because the program may write a command down only after xdg-open has returned. The
  // count is two: "two words" holds a space and was refused before anything ran.
  EXPECT_TRUE(eventually([&] { return commands().size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{WisprFlow::switchMicCommand(), "stop-hands-free"}), commands());

  // A launch cancelled during its wait answers false at once.
  started = std::chrono::steady_clock::now();
  // Cancellation is checked before the first pause, so only the lookups take time; the 4 s limit
  // leaves room for them and is still below the full wait.
  EXPECT_FALSE(run(WisprFlow::launch([] { return true; })));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
