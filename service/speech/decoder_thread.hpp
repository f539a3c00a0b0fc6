#pragma once
// A thread of its own for a kind of decoder work (making decoders, decoding
// whole recordings), which lives for the rest of the process: the memory a
// decoder takes then sits together in that thread's heap, apart from the
// service's other memory and from the heaps of threads that come and go, and
// goes back to the system when the decoder is freed.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "platform/poll_thread.hpp"

namespace ombrel::speech {

class DecoderThread {
 public:
  explicit DecoderThread(const std::string& name);

  // Runs `work` there, after the work handed over before it, and waits for
  // it (never from the thread itself); its exception is thrown here.
  template <class F>
  auto run(F work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    std::exception_ptr failure;
    thread_.postAndWait([&] {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  // Runs `work` there, without waiting.
  void post(std::function<void()> work) { thread_.post(std::move(work)); }

 private:
  platform::PollThread thread_;
};

}  // namespace ombrel::speech
