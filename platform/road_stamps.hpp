#pragma once
// Times of points along a keystroke's road through this process, for the
// terminal benchmark. Only when OMBREL_ROAD_STAMPS names a file: each
// `roadStamp("name")` then keeps the monotonic clock's time in memory (a
// few nanoseconds, no system call), and the process writes them to that
// file as it exits (exitProcess, or exit), one "<nanoseconds> <name>" line each, in order. The
// clock is the one std::chrono::steady_clock reads, so another process's
// times compare with them.
namespace ombrel {

bool roadStampsOn();
// `name` must live as long as the process (a literal).
void roadStamp(const char* name);

}  // namespace ombrel
