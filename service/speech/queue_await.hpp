#pragma once
// Awaiting a piece of work that runs on another serial queue, such as an
// utterance's own queue. The awaiting coroutine's cancellation is not handed
// on to the work: Boost.Asio's co_spawn rethrows "co_await: Operation
// canceled" out of the spawned coroutine when a cancellation arrives before it
// starts or after its work has ended, and nothing catches it there (the
// process ends). Utterances stop their work through their own `cancel`.
#include <boost/asio.hpp>

#include <utility>

namespace ombrel::speech {

template <class T, class Executor>
boost::asio::awaitable<T> awaitOn(Executor queue, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(queue, std::move(work), token);
  } else {
    co_return co_await asio::co_spawn(queue, std::move(work), token);
  }
}

}  // namespace ombrel::speech
