// The Wispr Flow self test: a phrase spoken by espeak-ng is dictated through
// Wispr Flow like a headset utterance, and the outcome lands in the health
// record (and so in the speech status the desktop app sees).
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/paths.hpp"
#include "platform/runtime.hpp"
#include "service/speech/child_program.hpp"
#include "service/speech/transcribe.hpp"
#include "service/speech/wispr_flow.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPhrase = "Testing Ombrel with Wispr Flow";
constexpr size_t kPiece = 3200;

std::string newUuid() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

struct Box {
  std::mutex lock;
  std::optional<std::string> text;
  std::optional<std::string> error;
};

asio::awaitable<bool> synthesizeTestClip(fs::path clip, std::string phrase) {
  std::function<bool()> job = [clip, phrase] {
    auto result = runProgram({"espeak-ng", "-w", clip.string(), phrase}, {}, ProgramOutput::discard);
    return result.started && result.exitStatus == 0;
  };
  bool spoken = co_await offThread<bool>(std::move(job));
  co_return spoken;
}

std::optional<std::vector<uint8_t>> loadPcm16kMono(const fs::path& clip) {
  try {
    return readAudioFile(clip);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> selfTest(fs::path linkDirectory) {
  auto& health = WisprFlowHealth::shared();
  std::optional<fs::path> clip;
  auto fail = [&](const std::string& message) {
    health.recordTest(false, message);
    if (clip) {
      std::error_code ignored;
      fs::remove(*clip, ignored);
    }
    health.endTest();
  };
  if (!WisprFlow::extensionEnabled()) co_return fail("Install and enable the Wispr Flow extension in Ombrel Desktop.");
  if (!co_await offThread<bool>([] { return WisprFlow::installed(); }))
    co_return fail("Wispr Flow is not installed in /Applications.");
  if (!WisprFlow::hasConsent(linkDirectory)) co_return fail("Enable Wispr Flow first before testing.");

  auto started = std::chrono::steady_clock::now();
  auto folder = perUserTemporaryDirectory();
  if (!folder) co_return fail("Could not synthesize a local test audio clip on this computer.");
  clip = *folder / ("ombrel-wispr-test-" + newUuid() + ".wav");
  if (!co_await synthesizeTestClip(*clip, kPhrase))
    co_return fail("Could not synthesize a local test audio clip on this computer.");
  auto pcm = loadPcm16kMono(*clip);
  if (!pcm) co_return fail("Could not read the synthesized test clip.");

  auto box = std::make_shared<Box>();
  // The callbacks are named before they are awaited: GCC 12 destroys a
  // capturing temporary in a co_await expression twice (the box was released
  // twice and the heap corrupted).
  UpdateCallback onUpdate = [box](const UtteranceUpdate& update) {
    if (!update.done) return;
    std::lock_guard guard(box->lock);
    box->text = update.final;
  };
  ErrorCallback onError = [box](const std::string& message) {
    std::lock_guard guard(box->lock);
    box->error = message;
  };
  auto utterance = co_await WisprFlowUtterance::start(0, 16000, 1, std::move(onUpdate), std::move(onError), nullptr);
  if (!utterance) co_return fail("Wispr Flow is busy or unavailable right now.");

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (size_t at = 0; at < pcm->size(); at += kPiece) {
    utterance->feed(std::span<const uint8_t>(pcm->data() + at, std::min(kPiece, pcm->size() - at)));
    pause.expires_after(std::chrono::milliseconds(60));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await utterance->finish();

  std::optional<std::string> text, error;
  {
    std::lock_guard guard(box->lock);
    text = box->text;
    error = box->error;
  }
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (text && !text->empty()) {
    health.recordTest(true, "Received \"" + *text + "\" in " + secondsText(elapsed) + " s.");
  } else {
    health.recordTest(false,
                      error.value_or("Wispr Flow returned no text. Check that it is signed in and has Microphone permission."));
  }
  std::error_code ignored;
  fs::remove(*clip, ignored);
  health.endTest();
}

}  // namespace

void WisprFlow::runSelfTest(const fs::path& linkDirectory) {
  if (!WisprFlowHealth::shared().beginTest()) return;
  asio::co_spawn(platform::workers(), selfTest(linkDirectory), asio::detached);
}

}  // namespace ombrel::speech
