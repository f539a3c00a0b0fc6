#include "scribe_utterance.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <boost/asio.hpp>

#include <cstdio>

#include "common/json_reading.hpp"
#include "common/log.hpp"
#include "service/speech/queue_await.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;
using asio::use_awaitable;

// A one-shot wait of `finish` for its outcome; resumed on the queue.
struct ScribeUtterance::Waiter {
  explicit Waiter(const platform::SerialQueue& queue) : signal(queue, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  std::optional<Outcome> outcome;
};

// The start of the recognizer taking over; done once it started or failed.
struct ScribeUtterance::Replacement {
  explicit Replacement(const platform::SerialQueue& queue) : signal(queue, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  bool done = false;
  std::shared_ptr<SpeechUtterance> result;
};

namespace {

std::string base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

size_t characters(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Invalid UTF-8 sequences become U+FFFD, so a binary message still parses.
std::string repairedUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
      static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

ScribeUtterance::ScribeUtterance(uint32_t id, SessionUrl url, std::string key, int sampleRate, UpdateCallback onUpdate,
                                 ErrorCallback onError, Fallback fallback)
    : id_(id),
      url_(std::move(url)),
      key_(std::move(key)),
      sampleRate_(sampleRate),
      onUpdate_(std::move(onUpdate)),
      onError_(std::move(onError)),
      fallback_(std::move(fallback)),
      started_(std::chrono::steady_clock::now()),
      queue_(platform::makeNetworkQueue("ombrel.scribe." + std::to_string(id))),
      socket_(ScribeSocket::make(queue_, url_.secure)),
      sessionTimer_(queue_),
      commitTimer_(queue_) {}

void ScribeUtterance::log(const std::string& text) const { ombrel::log("utterance " + std::to_string(id_) + ": " + text); }

void ScribeUtterance::begin() {
  auto self = shared_from_this();
  asio::co_spawn(queue_, self->run(), asio::detached);
  asio::post(queue_, [self] {
    self->sessionTimer_.expires_after(std::chrono::seconds(5));
    self->sessionTimer_.async_wait([self](boost::system::error_code error) {
      if (!error && !self->open_) self->fail("no session after 5 s");
    });
  });
}

asio::awaitable<void> ScribeUtterance::run() {
  auto self = shared_from_this();
  try {
    co_await socket_->open(url_, key_);
  } catch (const boost::system::system_error& error) {
    fail(describe(error));
    co_return;
  }
  connected_ = true;
  if (closing_ || !outbox_.empty()) {
    // A close asked for while connecting goes out now.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(queue_, self->writeAll(), asio::detached);
    }
  }
  while (active()) {
    std::string message;
    try {
      message = co_await socket_->read();
    } catch (const boost::system::system_error& error) {
      if (active()) fail(describe(error));
      co_return;
    }
    if (!active()) co_return;
    handle(repairedUtf8(message));
  }
}

void ScribeUtterance::feed(std::span<const uint8_t> audio) {
  asio::post(queue_, [self = shared_from_this(), bytes = std::vector<uint8_t>(audio.begin(), audio.end())]() mutable {
    self->received(std::move(bytes));
  });
}

void ScribeUtterance::received(std::vector<uint8_t> audio) {
  switch (state_) {
    case State::streaming:
      fedBytes_ += audio.size();
      if (heard_) {
        if (heard_->size() + audio.size() > kMaxHeardBytes)
          heard_.reset();
        else
          heard_->insert(heard_->end(), audio.begin(), audio.end());
      }
      unsent_.insert(unsent_.end(), audio.begin(), audio.end());
      flush(false);
      break;
    case State::replacing:
      if (heard_) heard_->insert(heard_->end(), audio.begin(), audio.end());
      break;
    case State::replaced:
      replacedBy_->feed(audio);
      break;
    case State::finishing:
    case State::over:
      break;
  }
}

void ScribeUtterance::flush(bool commit) {
  if (!open_ || !active()) return;
  size_t chunk = static_cast<size_t>(sampleRate_) * 2;
  if (!commit && unsent_.size() < chunk / 10) return;
  std::span<const uint8_t> rest(unsent_);
  while (rest.size() > chunk) {
    send(rest.first(chunk), false);
    rest = rest.subspan(chunk);
  }
  send(rest, commit);
  unsent_.clear();
}

void ScribeUtterance::send(std::span<const uint8_t> bytes, bool commit) {
  nlohmann::json message = {{"message_type", "input_audio_chunk"},
                            {"audio_base_64", base64(bytes)},
                            {"commit", commit},
                            {"sample_rate", sampleRate_}};
  if (!sentAudio_) {
    message["previous_text"] = kPreviousText;
    sentAudio_ = true;
  }
  // nlohmann's objects keep their keys sorted.
  enqueue({message.dump(), std::nullopt});
}

void ScribeUtterance::enqueue(Outbound item) {
  if (closing_) return;
  if (item.close) closing_ = true;
  outbox_.push_back(std::move(item));
  if (!connected_ || writing_) return;
  writing_ = true;
  asio::co_spawn(queue_, shared_from_this()->writeAll(), asio::detached);
}

asio::awaitable<void> ScribeUtterance::writeAll() {
  auto self = shared_from_this();
  while (!outbox_.empty()) {
    Outbound item = std::move(outbox_.front());
    outbox_.pop_front();
    try {
      if (item.close) {
        outbox_.clear();
        co_await socket_->close(*item.close);
        break;
      }
      co_await socket_->write(std::move(item.text));
    } catch (const boost::system::system_error& error) {
      if (!item.close) fail("send failed: " + describe(error));
    }
  }
  writing_ = false;
}

void ScribeUtterance::closeSocket(uint16_t code) {
  if (closing_) return;
  if (!connected_) {
    closing_ = true;
    socket_->abort();
    return;
  }
  enqueue({"", code});
}

void ScribeUtterance::handle(const std::string& text) {
  std::string unread;
  auto read = readJson(text, &unread);
  if (!read) {
    log("ElevenLabs sent a message that is not JSON (" + unread + "); it is ignored");
    return;
  }
  const nlohmann::json& message = *read;
  if (!message.is_object()) return;
  auto textOf = [&](const char* key, const std::string& otherwise) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : otherwise;
  };
  std::string type = textOf("message_type", "");
  if (type == "session_started") {
    open_ = true;
    log("ElevenLabs session " + textOf("session_id", "?") + " open after " +
        fixed(seconds(std::chrono::steady_clock::now() - started_), 2) + " s");
    flush(state_ == State::finishing);
  } else if (type == "partial_transcript") {
    std::string partial = textOf("text", "");
    if (partial == volatileText_) return;
    volatileText_ = partial;
    if (onUpdate_) onUpdate_({finalText_, volatileText_, false});
  } else if (type == "committed_transcript") {
    finalText_ = join(finalText_, textOf("text", ""));
    volatileText_.clear();
    if (state_ == State::streaming) {
      if (onUpdate_) onUpdate_({finalText_, "", false});
    } else if (state_ == State::finishing) {
      resume(Outcome::committed);
    }
  } else if (type == "warning") {
    log("ElevenLabs warning: " + textOf("warning", text));
  } else if (auto error = message.find("error"); error != message.end() && error->is_string()) {
    fail(type + ": " + error->get<std::string>());
  }
}

std::string ScribeUtterance::describe(const boost::system::system_error& error) const {
  if (auto status = socket_->refusedStatus()) return "HTTP " + std::to_string(*status);
  if (auto close = socket_->peerClose()) {
    std::string text = "closed (" + std::to_string(close->first);
    if (!close->second.empty()) text += ": " + repairedUtf8(close->second);
    return text + ")";
  }
  return error.code().message();
}

void ScribeUtterance::resume(Outcome outcome) {
  if (!waiter_) return;
  waiter_->outcome = outcome;
  waiter_->signal.cancel();
  waiter_.reset();
}

void ScribeUtterance::fail(const std::string& reason) {
  if (!active()) return;
  bool wasFinishing = state_ == State::finishing;
  closeSocket(1001);
  unsent_.clear();
  if (fallback_ && heard_) {
    log("ElevenLabs failed (" + reason + "); the on-device recognizer takes over");
    state_ = State::replacing;
    startReplacement(reason);
    if (wasFinishing) resume(Outcome::replaced);
  } else if (wasFinishing && (!finalText_.empty() || !volatileText_.empty())) {
    log("ElevenLabs failed while finishing (" + reason + "); using what it heard");
    state_ = State::over;
    resume(Outcome::bestGuess);
  } else {
    log("ElevenLabs failed (" + reason + ")");
    state_ = State::over;
    if (onError_) onError_("ElevenLabs speech-to-text failed: " + reason);
    resume(Outcome::over);
  }
}

void ScribeUtterance::startReplacement(const std::string& reason) {
  replacement_ = std::make_shared<Replacement>(queue_);
  asio::co_spawn(platform::workers(), shared_from_this()->replace(replacement_, reason), asio::detached);
}

// Runs on the worker pool; returns to the queue to change state.
asio::awaitable<void> ScribeUtterance::replace(std::shared_ptr<Replacement> task, std::string reason) {
  auto self = shared_from_this();
  std::shared_ptr<SpeechUtterance> started;
  std::string why = "no recognizer";
  try {
    started = co_await fallback_();
  } catch (const std::exception& error) {
    why = error.what();
  }
  auto apply = [self, task, reason, why, started]() {
    if (!started) {
      if (self->state_ == State::replacing) {
        self->state_ = State::over;
        if (self->onError_)
          self->onError_("ElevenLabs failed (" + reason + ") and the on-device recognizer couldn't start: " + why);
      }
    } else if (self->state_ == State::replacing) {
      if (self->heard_) started->feed(*self->heard_);
      self->heard_.reset();
      self->state_ = State::replaced;
      self->replacedBy_ = started;
      task->result = started;
    } else {
      // Cancelled meanwhile: the new recognizer goes too.
      asio::co_spawn(platform::workers(), started->cancel(), asio::detached);
    }
    task->done = true;
    task->signal.cancel();
  };
  asio::post(queue_, apply);
  co_return;
}

asio::awaitable<std::pair<ScribeUtterance::Outcome, std::shared_ptr<ScribeUtterance::Replacement>>>
ScribeUtterance::awaitOutcome() {
  auto self = shared_from_this();
  switch (state_) {
    case State::streaming: {
      if (fedBytes_ < 1) co_return std::pair{Outcome::committed, nullptr};
      state_ = State::finishing;
      finishedAt_ = std::chrono::steady_clock::now();
      auto waiter = waiter_ = std::make_shared<Waiter>(queue_);
      flush(true);
      commitTimer_.expires_after(std::chrono::seconds(6));
      commitTimer_.async_wait([self, waiter](boost::system::error_code error) {
        if (error || waiter->outcome || self->waiter_ != waiter) return;
        if (self->finalText_.empty() && self->volatileText_.empty()) {
          self->fail("no transcript 6 s after the commit");
        } else {
          self->log("ElevenLabs sent no commit in 6 s; using its partial transcript");
          self->resume(Outcome::bestGuess);
        }
      });
      while (!waiter->outcome) {
        boost::system::error_code ignored;
        co_await waiter->signal.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
      co_return std::pair{*waiter->outcome, *waiter->outcome == Outcome::replaced ? replacement_ : nullptr};
    }
    case State::finishing:
    case State::over:
      co_return std::pair{Outcome::over, nullptr};
    case State::replacing:
    case State::replaced:
      co_return std::pair{replacement_ ? Outcome::replaced : Outcome::over, replacement_};
  }
  co_return std::pair{Outcome::over, nullptr};
}

asio::awaitable<UtteranceUpdate> ScribeUtterance::conclude() {
  state_ = State::over;
  commitTimer_.cancel();
  sessionTimer_.cancel();
  closeSocket(1000);
  finalText_ = join(finalText_, volatileText_);
  volatileText_.clear();
  heard_.reset();
  if (finishedAt_) {
    log("ElevenLabs final " + fixed(seconds(std::chrono::steady_clock::now() - *finishedAt_), 2) + " s after the end (" +
        fixed(static_cast<double>(fedBytes_) / (sampleRate_ * 2.0), 1) + " s of audio, " +
        std::to_string(characters(finalText_)) + " chars)");
  }
  co_return UtteranceUpdate{finalText_, "", true};
}

asio::awaitable<std::shared_ptr<SpeechUtterance>> ScribeUtterance::awaitReplacement(std::shared_ptr<Replacement> task) {
  while (!task->done) {
    boost::system::error_code ignored;
    co_await task->signal.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  co_return task->result;
}

asio::awaitable<void> ScribeUtterance::finish() {
  auto self = shared_from_this();
  auto [outcome, task] = co_await awaitOn(queue_, self->awaitOutcome());
  if (outcome == Outcome::over) co_return;
  if (outcome == Outcome::replaced) {
    if (!task) co_return;
    auto taker = co_await awaitOn(queue_, self->awaitReplacement(task));
    if (taker) co_await taker->finish();
    co_return;
  }
  UtteranceUpdate last = co_await awaitOn(queue_, self->conclude());
  if (onUpdate_) onUpdate_(last);
}

asio::awaitable<std::shared_ptr<SpeechUtterance>> ScribeUtterance::cancelOnQueue() {
  auto taken = std::move(replacedBy_);
  replacedBy_.reset();
  state_ = State::over;
  commitTimer_.cancel();
  sessionTimer_.cancel();
  closeSocket(1001);
  resume(Outcome::over);
  heard_.reset();
  unsent_.clear();
  co_return taken;
}

asio::awaitable<void> ScribeUtterance::cancel() {
  auto self = shared_from_this();
  auto taken = co_await awaitOn(queue_, self->cancelOnQueue());
  if (taken) co_await taken->cancel();
}

}  // namespace ombrel::speech
