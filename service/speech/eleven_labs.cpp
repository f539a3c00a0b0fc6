#include "eleven_labs.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "service/speech/scribe_utterance.hpp"
#include "service/speech/system_utterance.hpp"
#include "service/assistant/ai_service.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;

namespace {

constexpr const char* kDefaultBase = "wss://api.elevenlabs.io";
constexpr const char* kKeyterms =
    "Claude, Claude Code, Anthropic, Codex, ChatGPT, OpenAI, Gemini, Gemini CLI, tmux, ombrel, Quest, Bun, bunx, npm, "
    "npx, pnpm, Node, TypeScript, Kotlin, Swift, Xcode, Gradle, adb, git, GitHub, gh, zsh, Homebrew, Docker, README, "
    "AGENTS.md, CLAUDE.md, package.json";

std::string escaped(const std::string& value) {
  char* out = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
  std::string text = out ? out : "";
  curl_free(out);
  return text;
}

std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  std::string text;
  if (curl_url_get(url, which, &value, 0) == CURLUE_OK && value) text = value;
  curl_free(value);
  return text;
}

// Says why OMBREL_ELEVENLABS_API_BASE is not used, once per reason. The
// address itself is never written: it may hold a password.
std::nullopt_t refused(const std::string& reason) {
  static std::mutex lock;
  static std::set<std::string> said;
  {
    std::lock_guard guard(lock);
    if (!said.insert(reason).second) return std::nullopt;
  }
  log("speech: OMBREL_ELEVENLABS_API_BASE is refused (" + reason + "); ElevenLabs is not used");
  return std::nullopt;
}

bool wholeRateOf(double sampleRate, int& rate) {
  if (!(sampleRate == std::floor(sampleRate)) || sampleRate < 1 || sampleRate > 1e6) return false;
  rate = static_cast<int>(sampleRate);
  return ElevenLabs::sampleRates().contains(rate);
}

std::shared_ptr<ScribeUtterance> makeScribe(uint32_t id, int rate, const std::string& locale,
                                            const std::shared_ptr<SpeechEngine>& engine, const std::string& key,
                                            UpdateCallback onUpdate, ErrorCallback onError,
                                            ScribeUtterance::Fallback fallback) {
  auto language = ElevenLabs::language(engine ? engine->locale() : locale);
  auto url = ElevenLabs::sessionURL(rate, language);
  if (!url) return nullptr;
  auto utterance = std::make_shared<ScribeUtterance>(id, std::move(*url), key, rate, std::move(onUpdate),
                                                     std::move(onError), std::move(fallback));
  utterance->begin();
  return utterance;
}

}  // namespace

const std::set<int>& ElevenLabs::sampleRates() {
  static const std::set<int> rates = {8000, 16000, 22050, 24000, 44100, 48000};
  return rates;
}

const std::vector<std::string>& ElevenLabs::keyterms() {
  static const std::vector<std::string> terms = [] {
    std::vector<std::string> list;
    std::string all = kKeyterms;
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(", ", at);
      if (end == std::string::npos) end = all.size();
      list.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return list;
  }();
  return terms;
}

std::string ElevenLabs::base() {
  const char* value = std::getenv("OMBREL_ELEVENLABS_API_BASE");
  return value && *value ? value : kDefaultBase;
}

std::optional<SessionUrl> ElevenLabs::sessionURL(int sampleRate, const std::optional<std::string>& language) {
  std::string address = base() + "/v1/speech-to-text/realtime";
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free{url};
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return refused("it is not an address");
  SessionUrl session;
  std::string scheme = part(url, CURLUPART_SCHEME);
  session.host = part(url, CURLUPART_HOST);
  session.secure = scheme == "wss";
  // Plain websockets only to this machine's loopback (local test services).
  if (!session.secure && !(scheme == "ws" && session.host == "127.0.0.1"))
    return refused("it must be wss, or ws to 127.0.0.1 only");
  if (session.host.empty()) return refused("it names no host");
  if (!part(url, CURLUPART_USER).empty() || !part(url, CURLUPART_PASSWORD).empty())
    return refused("it holds a user name or password");
  session.port = part(url, CURLUPART_PORT);
  if (session.port.empty()) session.port = session.secure ? "443" : "80";
  std::string query = "model_id=scribe_v2_realtime&audio_format=" + escaped("pcm_" + std::to_string(sampleRate)) +
                      "&commit_strategy=manual&no_verbatim=true";
  if (language) query += "&language_code=" + escaped(*language);
  for (const auto& term : keyterms()) query += "&keyterms=" + escaped(term);
  session.target = part(url, CURLUPART_PATH) + "?" + query;
  return session;
}

std::optional<std::string> ElevenLabs::language(const std::string& localeIdentifier) {
  std::string code;
  for (char c : localeIdentifier) {
    if (c == '-' || c == '_' || c == '.' || c == '@') break;
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  return code;
}

std::optional<std::string> ElevenLabs::apiKey() {
  return service::AiService::key("elevenlabs-api-key", "ELEVENLABS_API_KEY");
}

asio::awaitable<std::shared_ptr<SpeechUtterance>> startAutomaticUtterance(uint32_t id, double sampleRate, int channels,
                                                                          std::string locale,
                                                                          std::shared_ptr<SpeechEngine> engine,
                                                                          bool preferOnDevice, UpdateCallback onUpdate,
                                                                          ErrorCallback onError) {
  ScribeUtterance::Fallback fallback;
  if (engine && engine->ready()) {
    fallback = [id, engine, sampleRate, channels, onUpdate]() -> asio::awaitable<std::shared_ptr<SpeechUtterance>> {
      co_return Utterance::start(id, engine, sampleRate, channels, onUpdate);
    };
  }
  if (!(preferOnDevice && fallback)) {
    int rate = 0;
    if (auto key = ElevenLabs::apiKey(); key && channels == 1 && wholeRateOf(sampleRate, rate)) {
      if (auto scribe = makeScribe(id, rate, locale, engine, *key, onUpdate, onError, fallback)) co_return scribe;
    }
  }
  if (fallback) co_return co_await fallback();
  throw SpeechError::unavailable();
}

asio::awaitable<std::shared_ptr<SpeechUtterance>> startPreviewUtterance(uint32_t id, double sampleRate, int channels,
                                                                        std::string locale,
                                                                        std::shared_ptr<SpeechEngine> engine,
                                                                        UpdateCallback onUpdate) {
  if (engine && engine->ready()) co_return Utterance::start(id, engine, sampleRate, channels, std::move(onUpdate));
  auto key = ElevenLabs::apiKey();
  int rate = 0;
  if (!key || channels != 1 || !wholeRateOf(sampleRate, rate)) co_return nullptr;
  auto onError = [id](const std::string& message) {
    log("utterance " + std::to_string(id) + ": preview beside Wispr Flow failed: " + message);
  };
  co_return makeScribe(id, rate, locale, engine, *key, std::move(onUpdate), onError, nullptr);
}

}  // namespace ombrel::speech
