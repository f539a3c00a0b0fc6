/*
 * Ends the dictation and then hands over the clipboard, in that order on one detached thread,
 * while the caller waits on a future so that a slow step can't hold up the stop beyond the limit.
 */
#include "service/speech/dictation_stop.hpp"

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/runtime.hpp"
#include "service/speech/clipboard_keeper.hpp"
#include "service/speech/paste_sink.hpp"
#include "service/speech/wispr_flow_utterance.hpp"

namespace ombrel::speech {

void endDictationsForStop(std::chrono::milliseconds limit) {
  // Shared with the thread, which may still have to fulfil the promise after a timed-out caller
  // has returned.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([ended] {
    setThreadName("ombrel.stop");
    try {
      // get() blocks this thread until the coroutine ends and rethrows its exception here, so
      // after a failure the clipboard steps below still run.
      boost::asio::co_spawn(platform::workers(), WisprFlowUtterance::endForStop(), boost::asio::use_future).get();
    } catch (const std::exception& error) {
      log(std::string("dictation: ending it for the stop failed: ") + error.what());
    }
    if (PasteSink::made()) {
      // The clipboard put back 350 ms after the end, then what this process
      // still holds of it.
      PasteSink::shared().settle();
      handClipboardOver();
    }
    ended->set_value();
  }).detach();
  // A timeout cancels nothing: the detached thread carries on for as long as the process lives.
  if (done.wait_for(limit) != std::future_status::ready)
    log("dictation: not ended within " + std::to_string(limit.count()) + " ms; stopping anyway");
}

}  // namespace ombrel::speech
