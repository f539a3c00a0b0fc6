/*
 * Converts an audio file to mono 16-bit samples at the recognizer's rate and plays it through an
 * utterance in small pieces, as live audio would come. The recognizer asked for is tried first,
 * with the automatic choice behind it. Final text goes to stdout and tentative text to the log, so
 * stdout can be piped on its own. Feeding, finishing and the clipboard step run strictly in that
 * order.
 */
#include "transcribe.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <cstdio>
#include <limits>

#include "common/log.hpp"
#include "platform/process_exit.hpp"
#include "service/speech/child_program.hpp"
#include "service/speech/clipboard_keeper.hpp"
#include "service/speech/eleven_labs.hpp"
#include "service/speech/paste_sink.hpp"
#include "service/speech/pcm.hpp"
#include "service/speech/scribe_utterance.hpp"
#include "service/speech/system_utterance.hpp"
#include "service/speech/wispr_flow.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;

std::vector<uint8_t> readAudioFile(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
  // Closes the file on each way out from here, the throws below included.
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  if (info.channels < 1 || info.samplerate <= 0)
    throw SpeechError::unsupportedAudio("cannot convert " + std::to_string(info.samplerate) + " Hz, " +
                                        std::to_string(info.channels) + " channels");
  // A negative count must stop here: the cast to size_t below would turn it into a huge
  // allocation.
  if (info.frames < 0 || static_cast<uint64_t>(info.frames) > std::numeric_limits<uint32_t>::max())
    throw SpeechError::unsupportedAudio("cannot convert a file of " + std::to_string(info.frames) + " frames");
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
  if (read < 0) throw std::runtime_error(path.string() + ": " + sf_strerror(file));
  // Sized by the frames really read, which can be fewer than the header promises.
  std::vector<float> mono(static_cast<size_t>(read));
  for (size_t f = 0; f < mono.size(); ++f) {
    float sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[f * static_cast<size_t>(info.channels) + static_cast<size_t>(c)];
    // The mean, not the sum, keeps the mix in range: 0.5 and -0.1 give 0.2.
    mono[f] = sum / static_cast<float>(info.channels);
  }
  auto samples = toInt16(resample(mono, info.samplerate, kRecognizerRate));
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first, through unsigned so that the shift brings in no sign bits: -2 is 0xFFFE and
    // becomes FE, FF.
    auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return bytes;
}

asio::awaitable<std::shared_ptr<SpeechUtterance>> startUtterance(uint32_t id, double sampleRate, int channels,
                                                                 std::string locale, std::shared_ptr<SpeechEngine> engine,
                                                                 std::optional<std::string> recognizer,
                                                                 UpdateCallback onUpdate, ErrorCallback onError) {
  // An empty recognizer compares unequal and goes straight to the automatic choice.
  if (recognizer == "wispr-flow") {
    auto shadow = [id, sampleRate, channels, locale, engine](UpdateCallback update) {
      return startPreviewUtterance(id, sampleRate, channels, locale, engine, std::move(update));
    };
    // A null result falls through to the automatic choice, so the callbacks are passed as copies
    // here and moved only in the last call.
    if (auto utterance = co_await WisprFlowUtterance::start(id, sampleRate, channels, onUpdate, onError, shadow))
      co_return utterance;
  }
  co_return co_await startAutomaticUtterance(id, sampleRate, channels, std::move(locale), std::move(engine), false,
                                             std::move(onUpdate), std::move(onError));
}

asio::awaitable<void> transcribeFile(std::filesystem::path path, std::string locale, std::shared_ptr<SpeechEngine> engine,
                                     std::optional<std::string> recognizer) {
  auto audio = readAudioFile(path);
  auto onUpdate = [](const UtteranceUpdate& update) {
    if (update.done) {
      std::string line = "FINAL: " + update.final + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else {
      log("final=\"" + update.final + "\" volatile=\"" + update.volatileText + "\"");
    }
  };
  auto onError = [](const std::string& message) {
    log("error: " + message);
    platform::exitProcess(1);
  };
  auto utterance = co_await startUtterance(1, kRecognizerRate, 1, locale, engine, recognizer, onUpdate, onError);
  // Named by the utterance's real type, since the recognizer asked for may not be the one that
  // started.
  std::string kind = "the on-device recognizer";
  if (std::dynamic_pointer_cast<ScribeUtterance>(utterance)) kind = "ElevenLabs scribe_v2_realtime";
  if (std::dynamic_pointer_cast<WisprFlowUtterance>(utterance)) kind = "Wispr Flow";
  log("transcribing with " + kind);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // 3200 bytes are 1600 samples, 100 ms at 16 kHz. One piece every 20 ms is about five times real
  // time: 10 s of audio is 100 pieces, fed in some 2 s. The last piece may be shorter, and without
  // samples only the finish runs.
  for (size_t offset = 0; offset < audio.size(); offset += 3200) {
    size_t end = std::min(audio.size(), offset + 3200);
    utterance->feed(std::span<const uint8_t>(audio.data() + offset, end - offset));
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_await utterance->finish();
  if (std::dynamic_pointer_cast<WisprFlowUtterance>(utterance)) {
    // The user's clipboard, put back after Wispr Flow pasted through it,
    // stays when this process ends.
    std::function<bool()> keep = [] {
      PasteSink::shared().settle();
      handClipboardOver();
      // The value only satisfies offThread<bool>; nobody reads it.
      return true;
    };
    co_await offThread<bool>(std::move(keep));
  }
}

}  // namespace ombrel::speech
