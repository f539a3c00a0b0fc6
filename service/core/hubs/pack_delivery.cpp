// Delivery of verified packs to the headset, one at a time: paced chunks,
// progress to the desktop app, and the headset's result (or its absence).
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/log.hpp"
#include "service/core/client.hpp"
#include "service/core/hubs/pack_hub.hpp"
#include "service/core/hubs/settings_hub.hpp"

namespace ombrel::service {

namespace asio = boost::asio;

namespace {
// JSON bodies are built outside the coroutine below (GCC 12 rejects some
// braced initialisers inside coroutines).
nlohmann::json failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }
nlohmann::json offline(const std::string& name) {
  return {{"ok", false},
          {"offline", true},
          {"error", "Connect the Quest to install " + name + ". It is sent when the headset connects."}};
}
nlohmann::json progress(int64_t sent, int64_t size) { return {{"sent", sent}, {"bytes", size}}; }
Bytes beginBody(uint32_t transfer, const std::string& name, int64_t size, const std::string& sha256) {
  return jsonBody({{"transfer", transfer}, {"name", name}, {"bytes", size}, {"sha256", sha256}});
}

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}
}  // namespace

void PackHub::pump() {
  {
    std::lock_guard guard(lock_);
    if (sending_ || packs_.empty()) return;
    sending_ = true;
  }
  asio::co_spawn(queue_, [self = shared_from_this()]() { return self->worker(); }, asio::detached);
}

asio::awaitable<void> PackHub::worker() {
  for (;;) {
    std::optional<Delivery> next;
    {
      std::lock_guard guard(lock_);
      if (!packs_.empty()) {
        next = std::move(packs_.front());
        packs_.pop_front();
      } else {
        sending_ = false;
      }
    }
    if (!next) break;
    try {
      co_await deliver(std::move(*next));
    } catch (const std::exception& error) {
      log(std::string("pack delivery failed: ") + error.what());
    }
  }
  pump();
}

asio::awaitable<void> PackHub::deliver(Delivery d) {
  const auto& app = d.app;
  const std::string& name = d.name;
  int64_t size = static_cast<int64_t>(d.data.size());
  auto report = [&](nlohmann::json body) {
    body["transfer"] = d.transfer;
    app->send(Kind::packResult, d.transfer, jsonBody(body));
  };

  auto headset = SettingsHub::shared().latestHeadset();
  if (!headset) {
    log("pack " + name + ": no Quest connected");
    report(offline(name));
    co_return;
  }

  uint32_t transfer;
  {
    std::lock_guard guard(lock_);
    nextTransfer_ = (nextTransfer_ == 0 || nextTransfer_ == UINT32_MAX) ? 1 : nextTransfer_ + 1;
    transfer = nextTransfer_;
    inFlight_ = InFlight{headset, transfer, std::nullopt, nullptr, std::nullopt};
  }
  auto started = std::chrono::steady_clock::now();
  log("pack " + name + ": sending " + megabytes(size) + " to the Quest (transfer " + std::to_string(transfer) + ")");

  auto disconnected = [&](int64_t sent) {
    {
      std::lock_guard guard(lock_);
      if (inFlight_ && inFlight_->id == transfer) inFlight_.reset();
    }
    log("pack " + name + ": the Quest disconnected after " + megabytes(sent) + " of " + megabytes(size));
    report(failure("The Quest disconnected while receiving " + name + ". Try again once it reconnects."));
  };

  bool open = co_await headset->sendPaced(
      Kind::packBegin, transfer,
      beginBody(transfer, name, size, d.sha256), kBacklog);
  report(progress(0, size));
  if (!open) {
    disconnected(0);
    co_return;
  }
  int64_t sent = 0, reported = 0;
  while (sent < size) {
    int64_t length = std::min<int64_t>(size - sent, static_cast<int64_t>(kChunk));
    Bytes piece(d.data.begin() + sent, d.data.begin() + sent + length);
    if (!co_await headset->sendPaced(Kind::packChunk, transfer, std::move(piece), kBacklog)) {
      disconnected(sent);
      co_return;
    }
    sent += length;
    if (sent - reported >= kProgressStep || sent == size) {
      report(progress(sent, size));
      reported = sent;
    }
  }
  if (!co_await headset->sendPaced(Kind::packEnd, transfer, Bytes{}, kBacklog)) {
    disconnected(size);
    co_return;
  }

  Outcome outcome = co_await waitForResult(transfer);
  {
    std::lock_guard guard(lock_);
    if (inFlight_ && inFlight_->id == transfer) inFlight_.reset();
  }
  switch (outcome.which) {
    case Outcome::Case::disconnected:
      disconnected(size);
      break;
    case Outcome::Case::timedOut: {
      std::string seconds = std::to_string(static_cast<int64_t>(std::trunc(resultTimeout_)));
      log("pack " + name + ": no PACK_RESULT within " + seconds + " s");
      report(failure("The Quest didn't confirm " + name + " within " + seconds +
                     " seconds. Check the headset, then try again."));
      break;
    }
    case Outcome::Case::result: {
      nlohmann::json body = outcome.body;
      bool ok = false;
      if (auto o = body.find("ok"); o != body.end() && o->is_boolean()) ok = *o;
      std::string what;
      if (ok)
        what = "ok";
      else if (auto e = body.find("error"); e != body.end())
        what = e->is_string() ? e->get<std::string>() : e->dump();
      else
        what = "an error";
      std::string elapsed = oneDecimal(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      log("pack " + name + ": the Quest answered " + what + " after " + elapsed + " s");
      if (!ok && !body.contains("error")) body["error"] = "The Quest couldn't install " + name;
      report(std::move(body));
      break;
    }
  }
}

asio::awaitable<PackHub::Outcome> PackHub::waitForResult(uint32_t transfer) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(lock_);
    if (!inFlight_ || inFlight_->id != transfer) co_return Outcome{Outcome::Case::disconnected, {}};
    if (inFlight_->outcome) co_return *inFlight_->outcome;
    if (inFlight_->early) co_return Outcome{Outcome::Case::result, *inFlight_->early};
    waiter = std::make_shared<Waiter>(queue_);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    inFlight_->waiter = waiter;
  }
  // The time limit; it finds nothing to do when the wait ended before it.
  std::weak_ptr<PackHub> weak = weak_from_this();
  platform::runAfter(resultTimeout_, [weak, transfer] {
    if (auto self = weak.lock()) self->finish(Outcome{Outcome::Case::timedOut, {}}, transfer, nullptr);
  });
  // Resumption is posted to this strand, so it cannot run before this wait starts.
  while (!waiter->value) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return *waiter->value;
}

void PackHub::resume(const std::shared_ptr<Waiter>& waiter, Outcome outcome) {
  asio::post(queue_, [waiter, outcome = std::move(outcome)]() mutable {
    waiter->value = std::move(outcome);
    waiter->timer.cancel();
  });
}

void PackHub::result(const Frame& frame, const std::shared_ptr<Client>& from) {
  auto body = parseJsonObject(frame.body);
  if (!body) return;
  uint32_t transfer = frame.id;
  if (auto t = body->find("transfer"); t != body->end()) {
    if (t->is_number_unsigned()) transfer = static_cast<uint32_t>(t->get<uint64_t>());
    else if (t->is_number_integer()) transfer = static_cast<uint32_t>(t->get<int64_t>());
    else if (t->is_number_float() && std::isfinite(t->get<double>()) && t->get<double>() >= 0 &&
             t->get<double>() < 4294967296.0)
      transfer = static_cast<uint32_t>(t->get<double>());
  }
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(lock_);
    if (!inFlight_ || inFlight_->headset != from || (transfer != 0 && transfer != inFlight_->id) ||
        inFlight_->outcome)
      return;
    if (!inFlight_->waiter) {
      inFlight_->early = *body;
      return;
    }
    waiter = std::move(inFlight_->waiter);
    inFlight_->waiter.reset();
    inFlight_->outcome = Outcome{Outcome::Case::result, *body};
  }
  resume(waiter, Outcome{Outcome::Case::result, std::move(*body)});
}

void PackHub::finish(Outcome outcome, std::optional<uint32_t> transfer, const Client* headset) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(lock_);
    if (!inFlight_ || inFlight_->outcome) return;
    if (transfer && *transfer != inFlight_->id) return;
    if (headset && headset != inFlight_->headset.get()) return;
    if (outcome.which == Outcome::Case::disconnected && inFlight_->early) return;
    inFlight_->outcome = outcome;
    waiter = std::move(inFlight_->waiter);
    inFlight_->waiter.reset();
  }
  if (waiter) resume(waiter, std::move(outcome));
}

}  // namespace ombrel::service
