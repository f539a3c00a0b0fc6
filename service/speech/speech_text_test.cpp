// The text join every recognizer commits with, the audio format checks and
// the conversion of headset PCM to mono samples.
#include <gtest/gtest.h>

#include "service/speech/pcm.hpp"
#include "service/speech/speech_utterance.hpp"

using namespace ombrel::speech;

TEST(SpeechText, JoinTrimsAndJoinsWithOneSpace) {
  struct Case {
    std::string first, second, joined;
  } cases[] = {
      {"  keep as is ", "", "  keep as is "},
      {"  keep as is ", " \n\t", "  keep as is "},
      {" \n", "  hello \n", "hello"},
      {"", "world", "world"},
      {"  hello ", " world \n", "hello world"},
      {"hello\u2028", "\u00a0world\u3000", "hello world"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.joined, join(c.first, c.second)) << "[" << c.first << "] + [" << c.second << "]";
}

TEST(SpeechText, AcceptedFormatsAndTheUnsupportedAudioText) {
  struct Case {
    double rate;
    int channels;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {8000, 1, nullptr},
      {48000, 2, nullptr},
      {44100, 2, nullptr},
      {7999, 1, "unsupported audio: 7999.0 Hz, 1 channels"},
      {16000, 3, "unsupported audio: 16000.0 Hz, 3 channels"},
      {96000, 1, "unsupported audio: 96000.0 Hz, 1 channels"},
      {16000, 0, "unsupported audio: 16000.0 Hz, 0 channels"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(requireAcceptableFormat(c.rate, c.channels)) << c.rate;
      continue;
    }
    try {
      requireAcceptableFormat(c.rate, c.channels);
      ADD_FAILURE() << "accepted " << c.rate << " Hz, " << c.channels;
    } catch (const SpeechError& error) {
      EXPECT_STREQ(c.error, error.what());
    }
  }
}

TEST(SpeechText, PcmBecomesMonoSamplesWholeFramesOnlyUpToTheCap) {
  std::vector<float> out;
  // One byte: no whole frame. Three bytes of mono: one sample, the odd byte dropped.
  EXPECT_EQ(0u, appendMono(std::vector<uint8_t>{0x01}, 1, out, 100));
  EXPECT_EQ(1u, appendMono(std::vector<uint8_t>{0x00, 0x40, 0x7f}, 1, out, 100));
  EXPECT_FLOAT_EQ(0.5f, out.back());
  // Stereo is averaged: 0x4000 and -0x4000 give 0; 0x7fff and 0x7fff give just under 1.
  EXPECT_EQ(2u, appendMono(std::vector<uint8_t>{0x00, 0x40, 0x00, 0xc0, 0xff, 0x7f, 0xff, 0x7f}, 2, out, 100));
  EXPECT_FLOAT_EQ(0.0f, out[1]);
  EXPECT_FLOAT_EQ(32767.0f / 32768.0f, out[2]);
  // The cap: only what fits is taken.
  std::vector<uint8_t> many(20, 0);
  EXPECT_EQ(2u, appendMono(many, 1, out, 5));
  EXPECT_EQ(5u, out.size());
  EXPECT_EQ(0u, appendMono(many, 1, out, 5));
}

TEST(SpeechText, ResamplingKeepsTheDuration) {
  std::vector<float> second48(48000, 0.25f);
  auto at16 = resample(second48, 48000, 16000);
  EXPECT_NEAR(16000.0, static_cast<double>(at16.size()), 16.0);
  Resampler streaming(8000, 16000);
  size_t produced = 0;
  std::vector<float> piece(800, 0.1f);
  for (int i = 0; i < 10; ++i) produced += streaming.process(piece).size();
  produced += streaming.process({}, true).size();
  EXPECT_NEAR(16000.0, static_cast<double>(produced), 64.0);  // the filter's delay
}
