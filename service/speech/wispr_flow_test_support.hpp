#pragma once
// A desk for dictation through Wispr Flow: a private X server with a focused
// xterm, a private sound server, and the fake dictation program registered as
// the handler of "wispr-flow://" links in private XDG folders.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "service/speech/paste_sink.hpp"
#include "service/speech/speech_test_support.hpp"
#include "service/speech/wispr_flow.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sound_server.hpp"
#include "tests/support/wispr_flow_home.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::speech::testing {

class WisprFlowDesk : public SpokenPhrases {
 protected:
  void SetUp() override {
    SpokenPhrases::SetUp();
    display = std::make_unique<ombrel::testing::XDisplay>();
    sound = std::make_unique<ombrel::testing::SoundServerProcess>();
    sound->useInThisProcess();
    state = dir.path() + "/wispr";
    ::mkdir(state.c_str(), 0700);
    std::filesystem::create_directories(dir.path() + "/data/applications");
    std::filesystem::create_directories(dir.path() + "/config");
    std::filesystem::create_directories(dir.path() + "/none");
    set("XDG_DATA_HOME", dir.path() + "/data");
    set("XDG_CONFIG_HOME", dir.path() + "/config");
    set("XDG_DATA_DIRS", dir.path() + "/none");
    set("DISPLAY", display->name());
    set("FAKE_WISPR_FLOW_DIR", state);
    program = ombrel::testing::privateWisprFlowProgram(state);
    QuestMicrophone::shared().closeDelay = std::chrono::milliseconds(300);
  }
  void TearDown() override {
    stopProgram();
    PasteSink::shared().disarm();
    auto& microphone = QuestMicrophone::shared();
    {
      std::lock_guard guard(microphone.lock);
      microphone.closeLocked();
    }
    microphone.closeDelay = std::chrono::milliseconds(15000);
    for (const auto& name : names) unsetenv(name.c_str());
    unsetenv("OMBREL_WISPR_FLOW_COMMAND");
    SpokenPhrases::TearDown();
  }

  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    names.push_back(name);
  }
  // Registers the fake program as the handler of the links.
  void install(const std::string& version = "1.2.3") {
    std::ofstream(dir.path() + "/data/applications/fake-wispr-flow.desktop")
        << "[Desktop Entry]\nType=Application\nName=Wispr Flow\nExec=" << program
        << " %u\nMimeType=x-scheme-handler/wispr-flow;\nX-AppImage-Version=" << version << "\n";
  }
  // Starts the program the way its desktop entry would.
  void startProgram() {
    ombrel::testing::ChildProcess::Options options;
    options.arguments = {program};
    options.pipeStdin = false;
    running = std::make_unique<ombrel::testing::ChildProcess>(options);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return std::filesystem::exists(state + "/control.sock"); }));
  }
  // Ends every instance of the program started for this desk (by the test,
  // by a launch, or by a link).
  void stopProgram() {
    running.reset();
    std::string mark = "FAKE_WISPR_FLOW_DIR=" + state;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "exe", error).string() != program) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      std::string environment((std::istreambuf_iterator<char>(in)), {});
      if (environment.find(mark + '\0') != std::string::npos) ::kill(std::stoi(pid), SIGTERM);
    }
  }
  std::vector<std::string> commands() {
    std::vector<std::string> lines;
    std::ifstream in(state + "/commands.log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
  }
  // The program's whole log, its notes on what it heard and pasted included.
  std::string programLog() {
    std::ifstream in(state + "/commands.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string clipboard(const std::string& target = "UTF8_STRING") {
    return display->run({"xclip", "-selection", "clipboard", "-o", "-t", target});
  }
  void setClipboard(const std::string& text, const std::string& target = "UTF8_STRING") {
    std::string file = dir.path() + "/clip";
    std::ofstream(file, std::ios::binary) << text;
    display->run({"xclip", "-selection", "clipboard", "-t", target, "-i", file});
  }
  std::string focused() { return ombrel::speech::trimmed(display->run({"xdotool", "getwindowfocus"})); }

  std::unique_ptr<ombrel::testing::XDisplay> display;
  std::unique_ptr<ombrel::testing::SoundServerProcess> sound;
  std::unique_ptr<ombrel::testing::ChildProcess> running;
  std::string state, program;
  std::vector<std::string> names;
};

}  // namespace ombrel::speech::testing
