#pragma once
// Outside programs as dictation needs them: run one to its end with its
// standard output captured, start one detached, and run blocking work off the
// caller's threads as an awaitable.
#include <boost/asio.hpp>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::speech {

struct ProgramResult {
  bool started = false;
  std::string error;   // why it could not be started
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string output;  // its standard output
};

// What becomes of a program's standard output.
enum class ProgramOutput { capture, discard };

// Runs `arguments` (the first is the program, looked up on PATH when it has
// no slash) with `environment` added to the process's own. Its standard input
// and error are /dev/null, so that nothing it leaves running holds the
// service's own streams; its standard output is captured (read to its end) or
// /dev/null. Blocks until the program ends.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {},
                         ProgramOutput output = ProgramOutput::capture);

// Starts `arguments` in a session of its own with /dev/null as its standard
// streams (or `input` as its standard input and `output` as its standard
// output, when given) and does not wait for it (a thread reaps it). Empty
// when started, else the reason.
std::string startDetached(const std::vector<std::string>& arguments, int input = -1, int output = -1);

// Runs `work` on a thread of its own and resumes the caller with its result.
template <class T>
boost::asio::awaitable<T> offThread(std::function<T()> work) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [](auto handler, std::function<T()> job) {
        std::thread([handler = std::move(handler), job = std::move(job)]() mutable {
          T result = job();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        }).detach();
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace ombrel::speech
