// What a stop of the real service program does to the user's desk when it
// comes during or after a Wispr Flow dictation, on a private X server and
// sound server with the stand-in dictation program: the user's window (an
// xterm that records every key it gets) keeps the keyboard focus and gets
// none of the dictated paste, the user's clipboard (text or an image) is
// there byte for byte after the process has gone, and the program never
// stays listening. Every road to the stop: SIGTERM, the desktop app's Quit
// (end of standard input and SIGTERM at once, SIGKILL 3 s later), the end of
// standard input alone, the app's exit, and a SIGKILL once the dictation is
// over.
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "service/speech/dictation_test_support.hpp"

using namespace ombrel::speech::testing;

namespace {

const std::string kEarlierText = "copied earlier, with a line\nand ümlauts";
// An image as the clipboard holds it: every byte value, NULs included.
std::string earlierImage() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 4096; ++i) png += static_cast<char>((i * 37 + i / 256) & 0xff);
  return png;
}

class DictationStop : public DictationService {
 protected:
  void SetUp() override {
    DictationService::SetUp();
    environment["OMBREL_RELAY_HOST"] = "127.0.0.1:9";
    typedFile = dir.path() + "/typed";
    startProgram();
    // The user's window takes every key raw and writes it down; the pointer rests on it.
    xterm = std::to_string(display.xterm("user's editor", "stty raw -echo; exec cat -v > '" + typedFile + "'"));
    display.run({"xdotool", "mousemove", "--window", xterm, "20", "20"});
    display.run({"xdotool", "windowfocus", "--sync", xterm});
    ASSERT_TRUE(eventually([&] { return focused() == xterm; }));
  }

  // What the user's window got before a key typed now (which it gets after
  // anything sent to it before).
  std::string typedBefore() {
    display.run({"xdotool", "key", "z"});
    std::string text;
    if (!eventually([&] { return (text = ombrel::testing::readTextFile(typedFile)).find('z') != std::string::npos; }))
      return "(the window got no key: " + text + ")";
    return text.substr(0, text.find('z'));
  }
  std::string clipboardAs(const std::string& target) {
    return display.run({"xclip", "-selection", "clipboard", "-o", "-t", target});
  }
  void copy(const std::string& target, const std::string& bytes) {
    std::string file = dir.path() + "/copied";
    std::ofstream(file, std::ios::binary) << bytes;
    display.run({"xclip", "-selection", "clipboard", "-t", target, "-i", file});
    ASSERT_TRUE(eventually([&] { return clipboardAs(target) == bytes; }));
  }

  // The service under a parent of its own (a shell), which can go away.
  void startUnderParent() {
    auto o = options({"--link-pid-file", dir.path() + "/service.pid"}, environment);
    std::vector<std::string> command = o.arguments;
    o.arguments = {"/bin/sh", "-c", "\"$@\" --parent-pid $$ & wait", "sh"};
    o.arguments.insert(o.arguments.end(), command.begin(), command.end());
    service = std::make_unique<ChildProcess>(o);
    auto main = service->waitForStderr("listening on port ");
    ASSERT_TRUE(main) << service->stderrText();
    mainPort = ombrel::testing::portFromLine(*main);
  }
  std::optional<pid_t> servicePid() {
    std::ifstream in(dir.path() + "/service.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  // Neither gone nor a zombie (an orphan may have become this process's child).
  static bool alive(pid_t pid) {
    ::waitpid(pid, nullptr, WNOHANG);
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  }

  // Whether the program is recording: its last start has not been stopped.
  bool listening() {
    auto log = programLog();
    auto started = log.rfind("\nstart-hands-free\n");
    return started != std::string::npos && log.find("# heard ", started) == std::string::npos;
  }
  // The program's last stop is over: it heard nothing, or it has pasted.
  bool stopOver() {
    auto log = programLog();
    auto heard = log.rfind("# heard ");
    if (heard == std::string::npos || heard < log.rfind("\nstop-hands-free\n")) return false;
    auto line = log.substr(heard, log.find('\n', heard) - heard);
    return line.back() == ' ' || line.back() == ':' || log.find("# pasted", heard) != std::string::npos;
  }

  std::string typedFile, xterm;
};

// After a dictation, every road to the stop, and a kill: the service is gone,
// the user's clipboard is as it was byte for byte, their window has the
// focus and got nothing typed into it, and the program does not listen.
TEST_F(DictationStop, AfterADictationEveryStopLeavesTheClipboardAndTheFocusAsTheyWere) {
  enum class Road { signal, quit, stdinEnd, parentExit, kill };
  struct Case {
    std::string name;
    Road road;
    std::string target;  // what the user copied
    std::string bytes;
  } cases[] = {{"SIGTERM, text", Road::signal, "UTF8_STRING", kEarlierText},
               {"SIGTERM, an image", Road::signal, "image/png", earlierImage()},
               {"the app's Quit, an image", Road::quit, "image/png", earlierImage()},
               {"the end of standard input, text", Road::stdinEnd, "UTF8_STRING", kEarlierText},
               {"the app's exit, text", Road::parentExit, "UTF8_STRING", kEarlierText},
               {"SIGKILL once the clipboard is back, an image", Road::kill, "image/png", earlierImage()}};
  uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy(c.target, c.bytes);
    if (c.road == Road::parentExit) {
      startUnderParent();
    } else if (c.road == Road::quit || c.road == Road::stdinEnd) {
      start(environment, {"--exit-on-stdin-close", "--parent-pid", std::to_string(::getpid())});
    } else {
      start(environment);
    }
    ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 60s)) << service->stderrText();
    ASSERT_TRUE(eventually([&] { return keepers() == 0; }, 10s));  // the earlier ones gave way to the copy
    EXPECT_EQ(kDictatedPhrase, dictate(id).value_or("(none)")) << service->stderrText() << programLog();
    // The clipboard is back, and with a keeper at once.
    EXPECT_TRUE(eventually([&] { return clipboardAs(c.target) == c.bytes && keepers() == 1; }, 10s))
        << keepers() << "\n" << service->stderrText();

    auto stopped = std::chrono::steady_clock::now();
    std::optional<int> exit;
    switch (c.road) {
      case Road::signal:
        service->signal(SIGTERM);
        exit = service->waitExit(30s);
        break;
      case Road::quit:
        // As the app's supervisor stops its main instance.
        service->closeStdin();
        service->signal(SIGTERM);
        exit = service->waitExit(3s);
        if (!exit) service->signal(SIGKILL);
        break;
      case Road::stdinEnd:
        service->closeStdin();
        exit = service->waitExit(30s);
        break;
      case Road::parentExit: {
        auto pid = servicePid();
        ASSERT_TRUE(pid);
        service->signal(SIGKILL);  // the shell, its parent
        EXPECT_TRUE(eventually([&] { return !alive(*pid); }, 30s));
        exit = 0;
        break;
      }
      case Road::kill:
        service->signal(SIGKILL);
        exit = service->waitExit(30s) == 128 + SIGKILL ? 0 : 1;
        break;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(0, exit) << took << " s\n" << service->stderrText();
    std::cout << c.name << ": gone " << took << " s after the stop began\n";
    // (After a kill, the keeper may still be taking it over.)
    EXPECT_TRUE(eventually([&] { return clipboardAs(c.target) == c.bytes; }, 5s)) << service->stderrText();
    EXPECT_EQ(xterm, focused());
    EXPECT_EQ("", typedBefore());
    EXPECT_FALSE(listening()) << programLog();
    service.reset();
    id += 10;
  }
}

// A stop while a dictation is under way ends it as a cancel does before the
// process goes: hands-free dictation is stopped once, the paste lands in the
// service's own window and nowhere else, and the user's focus and clipboard
// come back. The moments: while the headset's audio still comes, while the
// microphone still plays the audio after the finish, and between the
// finish's stop of hands-free dictation and the program's paste.
TEST_F(DictationStop, AStopDuringADictationEndsItAsACancelDoes) {
  enum class When { recording, finishing, beforeThePaste };
  struct Case {
    std::string name;
    When when;
  } cases[] = {{"1 s into the audio", When::recording},
               {"0.3 s after the finish, the microphone still playing", When::finishing},
               {"between stop-hands-free and the paste", When::beforeThePaste}};
  uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy("UTF8_STRING", kEarlierText);
    start(environment);
    ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 60s)) << service->stderrText();
    size_t stops = countOf("stop-hands-free"), starts = countOf("start-hands-free");
    auto peer = client();
    std::thread headset;
    if (c.when == When::recording) {
      // The headset's audio at its live pace, four times the phrase (the
      // service goes away in the middle of it).
      headset = std::thread([&] {
        try {
          sayPhrase(*peer, id, 4, 100ms);
        } catch (const std::exception&) {
        }
      });
      ASSERT_TRUE(eventually([&] { return countOf("start-hands-free") > starts; }, 30s)) << service->stderrText();
      std::this_thread::sleep_for(1s);
    } else if (c.when == When::finishing) {
      // Four times the phrase at once, and the finish: the microphone plays
      // it into the program for seconds after the finish.
      size_t heard = notes("hearing sound");
      sayPhrase(*peer, id, 4);
      ASSERT_TRUE(eventually([&] { return notes("hearing sound") > heard; }, 60s)) << programLog();
    } else {
      sayPhrase(*peer, id);
      ASSERT_TRUE(eventually([&] { return countOf("stop-hands-free") > stops; }, 60s)) << service->stderrText();
    }
    bool stoppedBefore = countOf("stop-hands-free") > stops;
    service->signal(SIGTERM);
    auto stopped = std::chrono::steady_clock::now();
    auto exit = service->waitExit(30s);
    std::cout << c.name << ": gone "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count()
              << " s after SIGTERM\n";
    if (headset.joinable()) headset.join();
    EXPECT_EQ(0, exit) << service->stderrText();
    if (c.when != When::beforeThePaste) { EXPECT_FALSE(stoppedBefore) << "the service's own stop came first"; }
    // The program stopped once, and its paste (if any) is over.
    EXPECT_EQ(stops + 1, countOf("stop-hands-free")) << programLog();
    EXPECT_TRUE(eventually([&] { return stopOver(); }, 30s)) << programLog();
    EXPECT_EQ("", typedBefore()) << programLog();
    EXPECT_EQ(xterm, focused());
    EXPECT_EQ(kEarlierText, clipboardAs("UTF8_STRING")) << service->stderrText() << programLog();
    peer.reset();
    service.reset();
    id += 10;
  }
}

}  // namespace
