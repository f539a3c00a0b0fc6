// The virtual microphone on a private PulseAudio daemon: the source other
// programs record from, the headset's audio arriving there intact, "being
// recorded", the delayed close and its reuse, and the sweep of devices left by
// processes that are gone.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "service/speech/quest_microphone.hpp"
#include "service/speech/sphinx_decoder.hpp"
#include "service/speech/speech_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sound_server.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::SoundServerProcess;
using ombrel::testing::XDisplay;
using namespace std::chrono_literals;

namespace {

class VirtualMicrophone : public SpokenPhrases {
 protected:
  void SetUp() override {
    SpokenPhrases::SetUp();
    sound.useInThisProcess();
    QuestMicrophone::shared().closeDelay = 400ms;
  }
  void TearDown() override {
    auto& microphone = QuestMicrophone::shared();
    {
      std::lock_guard guard(microphone.lock);
      microphone.closeLocked();
    }
    microphone.closeDelay = 15000ms;
    SpokenPhrases::TearDown();
  }
  bool sourceExists() {
    auto names = sound.sourceNames();
    return std::count(names.begin(), names.end(), QuestMicrophone::sourceName()) == 1;
  }
  // Records the virtual source as 16 kHz mono into a file until killed.
  std::unique_ptr<ChildProcess> record(const std::string& path) {
    auto env = sound.environment();
    ChildProcess::Options options;
    options.arguments = {"/bin/sh", "-c",
                         "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 -d \"$1\" > \"$2\"",
                         "sh", QuestMicrophone::sourceName(), path};
    options.environment = env;
    options.pipeStdin = false;
    return std::make_unique<ChildProcess>(options);
  }
  static pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }
  SoundServerProcess sound;
};

TEST_F(VirtualMicrophone, UnsupportedFormatsAreRefusedWithTheirDescription) {
  struct Case {
    double rate;
    int channels;
    const char* text;
  } cases[] = {{7999, 1, "unsupported audio: 7999.0 Hz, 1 channels"},
               {16000, 3, "unsupported audio: 16000.0 Hz, 3 channels"},
               {48001, 2, "unsupported audio: 48001.0 Hz, 2 channels"}};
  for (const auto& c : cases) {
    try {
      QuestMicrophone::shared().begin(c.rate, c.channels);
      ADD_FAILURE() << c.text;
    } catch (const QuestMicrophone::Failure& failure) {
      EXPECT_EQ(c.text, std::string(failure.what()));
    }
  }
  EXPECT_FALSE(sourceExists());
  // Without an open device, play has no engine and audio is ignored.
  QuestMicrophone::shared().feed(std::vector<uint8_t>(320, 1));
  EXPECT_THROW(QuestMicrophone::shared().play(), QuestMicrophone::Failure);
}

TEST_F(VirtualMicrophone, HeadsetAudioReachesAProgramRecordingTheSource) {
  auto& microphone = QuestMicrophone::shared();
  EXPECT_TRUE(microphone.begin(16000, 1));
  ASSERT_TRUE(sourceExists());
  EXPECT_NE(std::string::npos, sound.pactl({"list", "sources"}).find("Ombrel Quest Microphone"));
  EXPECT_FALSE(microphone.isBeingRecorded());

  std::string path = dir.path() + "/recorded.raw";
  auto recorder = record(path);
  ASSERT_TRUE(eventually([&] { return microphone.isBeingRecorded(); }, 10s));

  // Stereo at 16 kHz: both channels carry the phrase, mixed down to mono.
  auto audio = spoken(kPhrases[1], 16000, 2);
  EXPECT_FALSE(microphone.begin(16000, 2));  // the open device is reused
  for (size_t at = 0; at < audio.size(); at += 6400)
    microphone.feed(std::span<const uint8_t>(audio.data() + at, std::min<size_t>(6400, audio.size() - at)));
  microphone.play();
  microphone.play();  // already playing
  microphone.feedSilence(0.5);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard guard(microphone.lock);
        return microphone.pendingBuffers == 0;
      },
      20s));
  // What the recorder got covers the phrase: wait until it has at least the audio's length.
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(path) >= audio.size() / 2 + 8000; }, 10s));
  recorder->signal(SIGTERM);
  recorder->waitExit();

  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  auto model = SphinxModel::systemModel();
  ASSERT_TRUE(model);
  SphinxDecoder decoder(*model);
  EXPECT_EQ(kPhrases[1], decoder.decode(samples));
}

TEST_F(VirtualMicrophone, EndClosesLaterUnlessBegunAgain) {
  auto& microphone = QuestMicrophone::shared();
  EXPECT_TRUE(microphone.begin(16000, 1));
  microphone.end();
  EXPECT_FALSE(microphone.begin(22050, 1));  // a new rate re-connects the player, same device
  microphone.end();
  EXPECT_TRUE(sourceExists());
  ASSERT_TRUE(eventually([&] { return !sourceExists(); }, 10s));
  {
    std::lock_guard guard(microphone.lock);
    EXPECT_EQ(0u, microphone.device);
  }
  microphone.feed(std::vector<uint8_t>(320, 1));  // ignored once closed
  microphone.feedSilence(0.1);
  EXPECT_TRUE(microphone.begin(16000, 1));  // made anew
  EXPECT_TRUE(sourceExists());
}

TEST_F(VirtualMicrophone, SweepRemovesOnlyDevicesWhoseOwnerIsGone) {
  std::string prefix = QuestMicrophone::kUidPrefix;
  auto load = [&](const std::string& owner) {
    int status = -1;
    sound.pactl({"load-module", "module-null-sink", "sink_name=" + prefix + owner + ".sink"}, &status);
    ASSERT_EQ(0, status);
    sound.pactl({"load-module", "module-remap-source", "source_name=" + prefix + owner,
                 "master=" + prefix + owner + ".sink.monitor"},
                &status);
    ASSERT_EQ(0, status);
  };
  std::string dead = std::to_string(deadPid());
  std::string alive = std::to_string(getppid());
  load(dead);
  load(alive);
  load("notanumber");
  load(std::to_string(getpid()));
  EXPECT_TRUE(QuestMicrophone::sweepOnce());
  EXPECT_FALSE(QuestMicrophone::sweepOnce());
  auto names = sound.sourceNames();
  auto has = [&](const std::string& owner) { return std::count(names.begin(), names.end(), prefix + owner) == 1; };
  EXPECT_FALSE(has(dead));
  EXPECT_TRUE(has(alive));
  EXPECT_TRUE(has("notanumber"));
  EXPECT_TRUE(has(std::to_string(getpid())));
  for (const auto& argument : sound.moduleArguments()) EXPECT_EQ(std::string::npos, argument.find(prefix + dead));
}

TEST(VirtualMicrophoneWithoutServer, NothingToSweepAndBeginFails) {
  setenv("PULSE_SERVER", "unix:/nonexistent/ombrel-test/native", 1);
  EXPECT_FALSE(QuestMicrophone::sweepOnce());
  EXPECT_THROW(QuestMicrophone::shared().begin(16000, 1), QuestMicrophone::Failure);
  unsetenv("PULSE_SERVER");
}

}  // namespace
