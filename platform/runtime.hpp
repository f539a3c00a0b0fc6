#pragma once
// The process's run loops: the main loop (an io_context run on the main
// thread) and a pool of worker threads on which serial queues (strands),
// timers and asynchronous tasks (coroutines) run.
#include <boost/asio.hpp>

#include <functional>
#include <string>

namespace ombrel::platform {

namespace asio = boost::asio;

using Executor = asio::io_context::executor_type;
// A serial queue: work posted to it runs one item at a time, in order.
using SerialQueue = asio::strand<Executor>;

// The main run loop's context. `runMainLoop` runs it on the calling thread
// until `stopMainLoop`.
asio::io_context& mainLoop();
void runMainLoop();
void stopMainLoop();

// The worker pool's context (started on first use, threads named "ombrel.pool").
asio::io_context& workers();

// A new serial queue on the worker pool. The label names the component.
SerialQueue makeQueue(const std::string& label);

// The network context: two threads ("ombrel.net") that run the serial queues
// of busy connections, so a frame does not hop between many threads.
asio::io_context& network();
SerialQueue makeNetworkQueue(const std::string& label);

// Runs `work` on the worker pool after `seconds` (a delayed global-queue job).
void runAfter(double seconds, std::function<void()> work);

}  // namespace ombrel::platform
