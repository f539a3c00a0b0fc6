#pragma once
// Process exit with handlers run in reverse order of registration, like the C
// library's exit, but without destroying static objects that worker threads may
// still use.
#include <functional>

namespace ombrel::platform {

void atExit(std::function<void()> handler);

// Runs the registered handlers (last registered first), flushes standard
// streams and ends the process with `code`. Never returns.
[[noreturn]] void exitProcess(int code);

// Ends the process at once, skipping the handlers.
[[noreturn]] void exitImmediately(int code);

}  // namespace ombrel::platform
