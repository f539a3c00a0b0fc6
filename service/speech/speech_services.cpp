/*
 * Answers speech requests where no recognizer can run: making an engine throws, and the Wispr Flow
 * and microphone calls report nothing there. The catalog is the part that holds state, namely the
 * active model, the status listener and the time of the last broadcast, each used under one lock.
 * A model id passes through a lookup in the fixed model list, and a successful selection is stored
 * and then broadcast. Listeners and engines are called with that lock released.
 */
#include "speech_services.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>

namespace ombrel::speech {

// The order matters: the catalog's constructor takes the first entry as the active model, so the
// built-in one has to stay in front. The vector is built once and not changed, which lets
// findModel hand out pointers into it.
const std::vector<DesktopSpeechModel>& desktopSpeechModels() {
  static const std::vector<DesktopSpeechModel> models = {
      {"apple-speech", "Apple Speech (Built-in)"},   {"parakeet-ultra", "Parakeet Ultra"},
      {"bark-3-clean", "Bark 3.0 Clean"},            {"parakeet-redux", "Parakeet Redux (Compact)"},
      {"parakeet-v2", "Parakeet TDT v2"},            {"sensevoice-small", "SenseVoice Small"},
      {"cohere-transcribe", "Cohere Transcribe"},
  };
  return models;
}

std::shared_ptr<SpeechEngine> SpeechEngine::make(const std::string&) { throw SpeechError::unavailable(); }

void SpeechEngine::prepare() { throw SpeechError::unavailable(); }

// The instance is allocated once and never deleted, so code that still runs during static
// destruction can use it.
DesktopSpeechCatalog& DesktopSpeechCatalog::shared() {
  static auto* catalog = new DesktopSpeechCatalog();
  return *catalog;
}

DesktopSpeechCatalog::DesktopSpeechCatalog() : activeModelValue(desktopSpeechModels().front()) {}

void DesktopSpeechCatalog::preloadSelectedModel() {
  // Only the built-in model exists here; nothing to load.
}

bool DesktopSpeechCatalog::isAnyLocalSpeechReady(const std::shared_ptr<SpeechEngine>&) {
  std::lock_guard guard(lock);
  return false;
}

// Builds the whole status from one copy of the active model, so that a selection made meanwhile
// cannot mix two models in one answer. Without an engine the caller's locale is reported and the
// built-in model counts as not ready.
nlohmann::json DesktopSpeechCatalog::statusSnapshot(const std::shared_ptr<SpeechEngine>& appleEngine,
                                                    const std::string& locale, const std::filesystem::path&) {
  DesktopSpeechModel active;
  {
    std::lock_guard guard(lock);
    active = activeModelValue;
  }
  // Asked after the lock is released, so a slow engine does not hold up other users of the
  // catalog.
  bool appleReady = appleEngine && appleEngine->ready();
  std::string appleLocale = appleEngine ? appleEngine->locale() : locale;
  nlohmann::json models = nlohmann::json::array();
  for (const auto& model : desktopSpeechModels()) {
    bool builtin = model.id == "apple-speech";
    bool installed = builtin && appleReady;
    bool isActive = model.id == active.id;
    bool loaded = builtin && appleReady;
    // Being active is not enough for "ready". With the built-in model active and its engine not
    // ready, its phase is "available"; once the engine is ready, it is "ready".
    std::string phase = (isActive && loaded) ? "ready" : installed ? "installed" : "available";
    models.push_back({{"id", model.id},
                      {"name", model.name},
                      {"family", ""},
                      {"languages", builtin ? "System locale (" + appleLocale + ")" : ""},
                      {"size_mb", 0},
                      {"detail", ""},
                      {"recommended", model.id == "parakeet-ultra"},
                      {"builtin", builtin},
                      {"installed", installed},
                      {"active", isActive},
                      {"loaded", loaded},
                      {"downloading", false},
                      {"loading", false},
                      {"progress", installed ? 1.0 : 0.0},
                      {"phase", phase}});
  }
  // Stays JSON null, rather than an empty string, while no model is loaded.
  nlohmann::json loadedModel = nullptr;
  if (active.id == "apple-speech" && appleReady) loadedModel = "apple-speech";
  return {{"active_model", active.id},
          {"active_model_name", active.name},
          {"loaded_model", loadedModel},
          {"apple_speech_ready", appleReady},
          {"apple_speech_locale", appleLocale},
          {"models", models},
          {"wispr_flow", {{"installed", false}}}};
}

// Calls the listener unless the call is throttled and the last broadcast is under 0.15 seconds
// old; such a call is dropped, not postponed. After a broadcast at 10.00, a throttled call at
// 10.10 is dropped and one at 10.20 goes out, as a dropped call leaves the time alone.
void DesktopSpeechCatalog::notifyStatusChanged(bool throttled) {
  std::function<void()> call;
  {
    std::lock_guard guard(lock);
    // The steady clock keeps the interval right when the wall clock is set.
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (throttled && now - lastBroadcast_ < 0.15) return;
    lastBroadcast_ = now;
    call = listener;
  }
  // Called on a copy outside the lock, so the listener may call back into the catalog, for
  // instance for a snapshot.
  if (call) call();
}

// Broadcasts regardless of the interval, yet records the time, so throttled calls right after it
// are held back.
void DesktopSpeechCatalog::announceNow() {
  std::function<void()> call;
  {
    std::lock_guard guard(lock);
    lastBroadcast_ = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    call = listener;
  }
  if (call) call();
}

boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> DesktopSpeechCatalog::startLocalUtterance(
    uint32_t id, double sampleRate, int channels, std::string, std::shared_ptr<SpeechEngine>, UpdateCallback onUpdate) {
  UtteranceStarter starter;
  {
    std::lock_guard guard(lock);
    // Copied so that the starter runs without the lock and may be replaced meanwhile.
    starter = testStarter_;
  }
  // No on-device model can be loaded and the system recognizer never becomes
  // ready on this platform yet: nothing listens unless a test stands in.
  if (starter) co_return starter(id, sampleRate, channels, std::move(onUpdate));
  co_return nullptr;
}

void DesktopSpeechCatalog::setUtteranceStarterForTesting(UtteranceStarter starter) {
  std::lock_guard guard(lock);
  testStarter_ = std::move(starter);
}

namespace {
// Gives null for a missing id as well as for an unknown one; callers turn both into the same error
// text.
const DesktopSpeechModel* findModel(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& model : desktopSpeechModels())
    if (model.id == *id) return &model;
  return nullptr;
}
std::string unknownModel(const std::optional<std::string>& id) { return "Unknown speech model " + id.value_or(""); }
}  // namespace

// Returns text on every path, since no model can be downloaded here; an unknown id is reported
// first.
std::optional<std::string> DesktopSpeechCatalog::download(const std::optional<std::string>& id) {
  auto model = findModel(id);
  if (!model) return unknownModel(id);
  if (model->id == "apple-speech") return model->name + " is built into macOS and needs no download";
  return "Downloading " + model->name + " is not available on this computer yet";
}

std::optional<std::string> DesktopSpeechCatalog::cancelDownload(const std::optional<std::string>& id) {
  // A known id succeeds even though no download is running, so cancelling can be repeated.
  if (!findModel(id)) return unknownModel(id);
  return std::nullopt;
}

std::optional<std::string> DesktopSpeechCatalog::select(const std::optional<std::string>& id) {
  auto model = findModel(id);
  if (!model) return unknownModel(id);
  if (model->id != "apple-speech") return "Download " + model->name + " before selecting it";
  {
    std::lock_guard guard(lock);
    activeModelValue = *model;
  }
  // Comes after the block because notifyStatusChanged takes the lock itself, and unthrottled so
  // that the new choice is not dropped.
  notifyStatusChanged(false);
  return std::nullopt;
}

std::optional<std::string> DesktopSpeechCatalog::remove(const std::optional<std::string>& id) {
  auto model = findModel(id);
  if (!model) return unknownModel(id);
  if (model->id == "apple-speech") return model->name + " is built into macOS and cannot be deleted";
  return std::nullopt;  // not installed: nothing to delete
}

bool WisprFlow::installed() { return false; }

// Consent is a file holding only ASCII digits, at least one of them not zero. "0170" counts;
// "000", an empty file and "12" followed by a newline do not.
bool WisprFlow::hasConsent(const std::filesystem::path& linkDirectory) {
  std::ifstream in(linkDirectory / "speech-sharing-v1-wispr-flow");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return text.find_first_not_of('0') != std::string::npos;
}

boost::asio::awaitable<bool> WisprFlow::launch() { co_return false; }

void WisprFlow::runSelfTest(const std::filesystem::path&) {
  // Wispr Flow is not installed here: the test ends at once.
  WisprFlowHealth::shared().endTest();
}

WisprFlowHealth& WisprFlowHealth::shared() {
  static auto* health = new WisprFlowHealth();
  return *health;
}

// Checks and sets the flag under one lock, so of two simultaneous callers only one gets true. That
// one owes an endTest.
bool WisprFlowHealth::beginTest() {
  std::lock_guard guard(lock_);
  if (testing_) return false;
  testing_ = true;
  return true;
}

void WisprFlowHealth::endTest() {
  std::lock_guard guard(lock_);
  testing_ = false;
}

boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> WisprFlowUtterance::start(uint32_t id, double, int, UpdateCallback,
                                                                                   ErrorCallback, ShadowStarter) {
  (void)id;
  co_return nullptr;  // Wispr Flow is not installed on this computer
}

QuestMicrophone& QuestMicrophone::shared() {
  static auto* microphone = new QuestMicrophone();
  return *microphone;
}

bool QuestMicrophone::sweepOnce() { return false; }

}  // namespace ombrel::speech
